// Page counts of the raster formats driverless clients send: PWG raster
// (image/pwg-raster) and Apple raster (image/urf). Both are a file header
// followed by pages, each a page header and run-length coded lines; the
// walk reads every page header and skips the lines by their coding, so a
// 512 MiB document is read once through a small buffer. The first page can
// also be drawn, small, for a preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"

namespace tp {

enum class RasterKind { PWG, URF };

// The number of valid page headers in the document read from in (from
// where it stands, to its end or to the damage); a page whose lines are cut
// short still counts, a header cut short or with impossible dimensions ends
// the count. A document that is not of the kind, or cannot be read, counts 0.
int countRasterPages(Reader& in, RasterKind kind);

// A picture: rows of 8-bit red, green and blue, top row first.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes
};

// The first page of a raster stream drawn so that its longer side is at
// most maxSide pixels (a smaller page keeps its size), its proportions
// kept; each picture pixel is the average of up to 3x3 evenly spread page
// pixels. Grey, black, RGB and CMYK pages of 8 or 16 bits per colour (and
// 1-bit grey or black) are drawn; lines the data does not reach are white.
// None when the stream is not of the kind, the first page header is cut
// short or invalid, its pixels are of another kind (banded, planar, other
// colour spaces), or a line is longer than 1 MiB. Reads only up to the last
// line it draws.
std::optional<RgbImage> firstRasterPage(Reader& in, RasterKind kind, int maxSide);

}  // namespace tp
