/*
 * Writes small raster documents with known page counts, in PWG raster and in Apple raster (URF).
 * Both writers emit their file header once, then for each page a zero-filled header with
 * big-endian fields set at fixed offsets, followed by the coded lines that the two formats share.
 * The page dimensions drive both the header and the lines, so a reader that walks the lines ends
 * exactly at the next header.
 */
#include "raster_fixture.h"

#include <algorithm>

namespace tp::test {

namespace {

// Big-endian; the string must already reach at + 4, since nothing is appended here.
void put32(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

}  // namespace

// A page of 30 lines becomes groups of 7, 7, 7, 7 and 2.
std::string rasterLines(const RasterPage& p) {
  const uint32_t unit = p.bitsPerPixel / 8;
  std::string out;
  uint32_t row = 0;
  int kind = 0;
  while (row < p.height) {
    uint32_t lines = std::min<uint32_t>(p.height - row, 7);
    out += static_cast<char>(lines - 1);
    uint32_t left = p.width;
    switch (kind++ % 3) {
      case 0:  // one pixel repeated over the whole line, in runs of up to 128
        while (left > 0) {
          uint32_t n = std::min<uint32_t>(left, 128);
          out += static_cast<char>(n - 1);
          out += std::string(unit, '\x40');
          left -= n;
        }
        break;
      case 1:  // literal pixels, up to 128 per run
        while (left > 0) {
          uint32_t n = std::min<uint32_t>(left, 128);
          // 40 pixels give 217; a single leftover pixel gives 256, which wraps to 0 and reads as
          // that pixel once.
          out += static_cast<char>(257 - n);
          for (uint32_t i = 0; i < n * unit; i++) out += static_cast<char>(i * 7);
          left -= n;
        }
        break;
      // Needs a width of at least 3.
      default:  // three literal pixels, then the rest of the line blank
        out += static_cast<char>(257 - 3);
        out += std::string(3 * unit, '\x11');
        out += static_cast<char>(128);
        break;
    }
    row += lines;
  }
  return out;
}

std::string pwgRaster(int pages, const RasterPage& p) {
  std::string out = "RaS2";
  for (int i = 0; i < pages; i++) {
    std::string h(kPwgPageHeader, '\0');
    h.replace(0, 9, "PwgRaster");
    put32(h, 276, 300);                             // HWResolution
    put32(h, 280, 300);
    put32(h, 372, p.width);                         // cupsWidth
    put32(h, 376, p.height);                        // cupsHeight
    put32(h, 384, 8);                               // cupsBitsPerColor
    put32(h, 388, p.bitsPerPixel);                  // cupsBitsPerPixel
    put32(h, 392, p.width * p.bitsPerPixel / 8);    // cupsBytesPerLine
    put32(h, 396, 0);                               // cupsColorOrder: chunked
    put32(h, 400, p.bitsPerPixel == 24 ? 19 : 18);  // sRGB or sGray
    put32(h, 420, p.bitsPerPixel / 8);              // cupsNumColors
    out += h + rasterLines(p);
  }
  return out;
}

std::string urfRaster(int pages, const RasterPage& p) {
  // The length is passed because a plain literal would end at its first zero byte.
  std::string out("UNIRAST\0\0\0\0\0", kUrfFileHeader);
  for (int i = 0; i < pages; i++) {
    std::string h(kUrfPageHeader, '\0');
    h[0] = static_cast<char>(p.bitsPerPixel);
    h[1] = p.bitsPerPixel == 24 ? 1 : 0;  // sRGB or sGray
    h[2] = 1;                             // one-sided
    h[3] = 4;                             // normal quality
    put32(h, 12, p.width);
    put32(h, 16, p.height);
    put32(h, 20, 300);
    out += h + rasterLines(p);
  }
  return out;
}

}  // namespace tp::test
