// Page counts of the raster formats driverless clients send: PWG raster
// (image/pwg-raster) and Apple raster (image/urf). Both are a file header
// followed by pages, each a page header and run-length coded lines; the
// walk reads every page header and skips the lines by their coding, so a
// 512 MiB document is read once through a small buffer.
#pragma once

#include "base/io.h"

namespace tp {

enum class RasterKind { PWG, URF };

// The number of valid page headers in the document read from doc (from
// where it stands); a page whose lines are cut short still counts, a
// header cut short or with impossible dimensions ends the count. A
// document that is not of the kind, or cannot be read, counts 0.
int countRasterPages(Reader& doc, RasterKind kind);

}  // namespace tp
