// Arbitrary bytes as a raster document of either kind: the page count and
// the drawing of the first page for a preview (at the preview's size and
// at a tiny one, where every page is scaled down), then the PNG of what
// was drawn. Nothing may crash or leak; a drawn picture has the size it
// says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/io.h"
#include "ipp/raster.h"
#include "preview/png.h"
#include "preview/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (tp::RasterKind kind : {tp::RasterKind::PWG, tp::RasterKind::URF}) {
    tp::StringReader counted(bytes);
    (void)tp::countRasterPages(counted, kind);
    for (int side : {tp::kPreviewSide, 7}) {
      tp::StringReader in(bytes);
      auto page = tp::firstRasterPage(in, kind, side);
      if (!page) continue;
      if (page->width < 1 || page->height < 1 || page->width > side || page->height > side ||
          page->pixels.size() != static_cast<size_t>(page->width) * static_cast<size_t>(page->height) * 3)
        std::abort();
      if (!tp::encodePng(*page)) std::abort();
    }
  }
  return 0;
}
