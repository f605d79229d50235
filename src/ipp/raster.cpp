#include "ipp/raster.h"

#include <cstdint>
#include <cstring>
#include <vector>


namespace tp {

namespace {

// Reads a document forwards through one buffer.
class ByteSource {
 public:
  explicit ByteSource(Reader& in) : in_(in), buf_(1 << 18) {}

  bool byte(uint8_t& b) {
    if (pos_ == end_ && !fill()) return false;
    b = buf_[pos_++];
    return true;
  }

  // Copies n bytes into out, or skips them when out is null.
  bool take(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      size_t k = std::min(n, end_ - pos_);
      if (out) {
        std::memcpy(out, buf_.data() + pos_, k);
        out += k;
      }
      pos_ += k;
      n -= k;
    }
    return true;
  }

 private:
  bool fill() {
    auto n = in_.read(reinterpret_cast<char*>(buf_.data()), buf_.size());
    if (!n || *n == 0) return false;
    pos_ = 0;
    end_ = *n;
    return true;
  }

  Reader& in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}

// What the walk needs to know of one page.
struct PageShape {
  uint32_t rows = 0;          // coded lines on the page
  uint32_t bytesPerLine = 0;  // decoded bytes of one line
  uint32_t unit = 0;          // bytes of one coded pixel
};

// Limits of a page that a real printer could print; anything beyond is
// damage, and the count stops there.
constexpr uint32_t kMaxBytesPerLine = 16u << 20;
constexpr uint32_t kMaxHeight = 0x00FFFFFF;
constexpr uint32_t kMaxBitsPerPixel = 240;

bool validShape(const PageShape& s) {
  return s.rows > 0 && s.bytesPerLine > 0 && s.bytesPerLine <= kMaxBytesPerLine && s.unit > 0 &&
         s.bytesPerLine % s.unit == 0;
}

// A page header of PWG raster (the page header of the CUPS raster format,
// 1796 bytes, big-endian; little-endian when the file's sync word is
// reversed).
constexpr size_t kPWGHeader = 1796;
enum : size_t { kWidth = 372, kHeight = 376, kBitsPerColor = 384, kBitsPerPixel = 388, kBytesPerLine = 392,
                kColorOrder = 396, kNumColors = 420 };

PageShape pwgShape(const uint8_t* h, bool little) {
  auto get = [&](size_t off) { return little ? le32(h + off) : be32(h + off); };
  uint32_t height = get(kHeight), bitsPerColor = get(kBitsPerColor), bitsPerPixel = get(kBitsPerPixel);
  uint32_t order = get(kColorOrder), colours = get(kNumColors);
  PageShape s;
  if (get(kWidth) == 0 || height > kMaxHeight || bitsPerPixel == 0 || bitsPerPixel > kMaxBitsPerPixel) return s;
  s.bytesPerLine = get(kBytesPerLine);
  // Chunked pixels are coded whole; banded and planar ones colour by colour,
  // and planar pages hold one set of lines per colour.
  s.unit = order == 0 ? (bitsPerPixel + 7) / 8 : (bitsPerColor + 7) / 8;
  uint64_t rows = height;
  if (order == 2) rows *= colours;
  s.rows = rows > kMaxHeight * 16ull ? 0 : static_cast<uint32_t>(rows);
  return s;
}

// A page header of Apple raster: 32 bytes, big-endian; bits per pixel in
// byte 0, width and height at bytes 12 and 16.
constexpr size_t kURFHeader = 32;

PageShape urfShape(const uint8_t* h) {
  uint32_t bitsPerPixel = h[0], width = be32(h + 12), height = be32(h + 16);
  PageShape s;
  if (bitsPerPixel == 0 || width == 0 || height > kMaxHeight) return s;
  uint64_t bpl = uint64_t{width} * bitsPerPixel / 8;
  if (bpl > kMaxBytesPerLine) return s;
  s.bytesPerLine = static_cast<uint32_t>(bpl);
  s.unit = (bitsPerPixel + 7) / 8;
  s.rows = height;
  return s;
}

// Skips the coded lines of one page. Each group of lines starts with a
// repeat byte (the line is used n+1 times); a line is a series of runs:
// 0-127 one pixel used n+1 times, 129-255 257-n literal pixels, 128 the rest
// of the line blank. Returns false when the data ends first.
bool skipLines(ByteSource& in, const PageShape& s) {
  uint64_t rows = s.rows;
  while (rows > 0) {
    uint8_t repeat;
    if (!in.byte(repeat)) return false;
    rows -= std::min<uint64_t>(rows, uint64_t{repeat} + 1);
    uint64_t left = s.bytesPerLine;
    while (left > 0) {
      uint8_t run;
      if (!in.byte(run)) return false;
      if (run == 128) break;
      if (run & 0x80) {
        uint64_t n = std::min<uint64_t>(uint64_t{257u - run} * s.unit, left);
        if (!in.take(nullptr, n)) return false;
        left -= n;
      } else {
        uint64_t n = std::min<uint64_t>(uint64_t{run + 1u} * s.unit, left);
        if (!in.take(nullptr, s.unit)) return false;
        left -= n;
      }
    }
  }
  return true;
}

}  // namespace

int countRasterPages(Reader& doc, RasterKind kind) {
  ByteSource in(doc);
  bool little = false;
  size_t headerSize;
  if (kind == RasterKind::PWG) {
    uint8_t sync[4];
    if (!in.take(sync, 4)) return 0;
    if (std::memcmp(sync, "RaS2", 4) == 0) {
      little = false;
    } else if (std::memcmp(sync, "2SaR", 4) == 0) {
      little = true;
    } else {
      return 0;
    }
    headerSize = kPWGHeader;
  } else {
    // "UNIRAST", a zero byte, and a page count that writers often leave 0.
    uint8_t head[12];
    if (!in.take(head, sizeof head) || std::memcmp(head, "UNIRAST", 8) != 0) return 0;
    headerSize = kURFHeader;
  }
  std::vector<uint8_t> header(headerSize);
  int pages = 0;
  while (in.take(header.data(), header.size())) {
    PageShape s = kind == RasterKind::PWG ? pwgShape(header.data(), little) : urfShape(header.data());
    if (!validShape(s)) break;
    pages++;
    if (!skipLines(in, s)) break;
  }
  return pages;
}

}  // namespace tp
