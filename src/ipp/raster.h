// Page counts of the raster formats driverless clients send: PWG raster
// (image/pwg-raster) and Apple raster (image/urf). Both are a file header
// followed by pages, each a page header and run-length coded lines; the
// walk reads every page header and skips the lines by their coding, so a
// 512 MiB document is read once through a small buffer.
#pragma once

#include <string>

namespace tp {

enum class RasterKind { PWG, URF };

// The number of valid page headers in the file; a page whose lines are cut
// short still counts, a header cut short or with impossible dimensions ends
// the count. A file that is not of the kind, or cannot be read, counts 0.
int countRasterPages(const std::string& path, RasterKind kind);

}  // namespace tp
