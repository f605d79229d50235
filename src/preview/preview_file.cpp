// Where a preview is kept: beside its document, under the name the store
// deletes with it.
#include "base/files.h"
#include "preview/preview.h"
#include "store/store.h"

namespace tp {

Status savePreview(const std::string& docFile, std::string_view png) {
  return writeFileAtomic(previewPathOf(docFile), png, 0600);
}

Result<std::string> loadPreview(const std::string& docFile) { return readFile(previewPathOf(docFile)); }

}  // namespace tp
