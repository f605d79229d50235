// Raster documents written byte by byte from the formats' published
// layouts (PWG 5102.4 raster, Apple raster), for page counting tests.
#pragma once

#include <cstdint>
#include <string>

namespace tp::test {

struct RasterPage {
  uint32_t width = 40;
  uint32_t height = 30;
  uint32_t bitsPerPixel = 8;  // 8 (grey) or 24 (RGB)
};

// The coded lines of one page: groups of repeated lines mixing the three
// kinds of runs (a repeated pixel, literal pixels, the rest of the line
// blank).
std::string rasterLines(const RasterPage& p);

// "RaS2" and, per page, a 1796-byte big-endian page header and its lines.
std::string pwgRaster(int pages, const RasterPage& p = {});
// "UNIRAST", a page count of 0 (as streaming writers leave it) and, per
// page, a 32-byte page header and its lines.
std::string urfRaster(int pages, const RasterPage& p = {});

// The size of the file header and of one page header.
inline constexpr size_t kPwgFileHeader = 4, kPwgPageHeader = 1796;
inline constexpr size_t kUrfFileHeader = 12, kUrfPageHeader = 32;

}  // namespace tp::test
