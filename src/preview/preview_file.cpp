// Where a preview is kept: beside its document, under the name the store
// deletes with it, sealed under the spool key like the document (a picture
// of a pay slip's first page is as private as the pay slip).
#include "base/files.h"
#include "preview/preview.h"
#include "spool/document.h"
#include "store/store.h"

namespace tp {

Status savePreview(const std::string& docFile, std::string_view png) {
  if (spoolKey()) return writeSealedFile(previewPathOf(docFile), png, 0600);
  return writeFileAtomic(previewPathOf(docFile), png, 0600);
}

Result<std::string> loadPreview(const std::string& docFile) { return readSealedFile(previewPathOf(docFile)); }

}  // namespace tp
