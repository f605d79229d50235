#include "ipp/raster.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tp {

namespace {

// Reads a stream forwards through one buffer.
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

// How the colours of a pixel make its shade: Light (one colour, 0 black),
// Dark (one colour, 0 white), RGB, CMYK; None for what cannot be drawn.
enum class Model { None, Light, Dark, Rgb, Cmyk };
struct Pixels {
  Model model = Model::None;
  int colours = 0;
  int bitsPerColour = 0;  // 1 (one colour only), 8 or 16
  bool little = false;    // 16-bit colours low byte first
};

// The longest decoded line a preview reads (a page far beyond what a
// printer prints gives none), so that the lines it decodes stay cheap.
constexpr uint32_t kMaxPreviewLine = 1u << 20;

// What the walk needs to know of one page, and what drawing it needs.
struct PageShape {
  uint32_t rows = 0;          // coded lines on the page
  uint32_t bytesPerLine = 0;  // decoded bytes of one line
  uint32_t unit = 0;          // bytes of one coded pixel
  // For drawing: the page in pixels and how a pixel is coded.
  uint32_t width = 0;
  uint32_t height = 0;
  Pixels pixels;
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
                kColorOrder = 396, kColorSpace = 400, kNumColors = 420 };

// The colour spaces of either format that a preview can show: the space's
// number, its model and its number of colours.
struct SpaceRule {
  uint32_t space;
  Model model;
  uint32_t colours;
};
constexpr SpaceRule kPWGSpaces[] = {
    {0, Model::Light, 1},  {18, Model::Light, 1}, {3, Model::Dark, 1},  {1, Model::Rgb, 3},
    {19, Model::Rgb, 3},   {20, Model::Rgb, 3},   {6, Model::Cmyk, 4},
};
constexpr SpaceRule kURFSpaces[] = {
    {0, Model::Light, 1}, {4, Model::Light, 1}, {1, Model::Rgb, 3}, {3, Model::Rgb, 3},
    {5, Model::Rgb, 3},   {6, Model::Cmyk, 4},
};

template <size_t N>
Pixels pixelsOf(const SpaceRule (&rules)[N], uint32_t space, uint32_t bitsPerPixel, bool little) {
  for (const SpaceRule& r : rules) {
    if (r.space != space || bitsPerPixel % r.colours != 0) continue;
    const uint32_t bits = bitsPerPixel / r.colours;
    if (bits == 8 || bits == 16 || (bits == 1 && r.colours == 1))
      return Pixels{r.model, static_cast<int>(r.colours), static_cast<int>(bits), little};
  }
  return {};
}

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
  s.width = get(kWidth);
  s.height = height;
  // Only chunked pixels are drawn.
  if (order == 0) s.pixels = pixelsOf(kPWGSpaces, get(kColorSpace), bitsPerPixel, little);
  return s;
}

// A page header of Apple raster: 32 bytes, big-endian; bits per pixel in
// byte 0, the colour space in byte 1, width and height at bytes 12 and 16.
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
  s.width = width;
  s.height = height;
  if (bitsPerPixel % 8 == 0) s.pixels = pixelsOf(kURFSpaces, h[1], bitsPerPixel, false);
  return s;
}

// Reads one coded line: a series of runs, 0-127 one pixel used n+1 times,
// 129-255 257-n literal pixels, 128 the rest of the line blank. With out
// (bytesPerLine bytes) the line is decoded into it, blank bytes being
// `blank`; without, it is skipped. Returns false when the data ends first.
bool codedLine(ByteSource& in, const PageShape& s, uint8_t* out, uint8_t blank) {
  uint8_t pixel[kMaxBitsPerPixel / 8];
  uint64_t done = 0;
  while (done < s.bytesPerLine) {
    const uint64_t left = s.bytesPerLine - done;
    uint8_t run;
    if (!in.byte(run)) return false;
    if (run == 128) {
      if (out) std::memset(out + done, blank, left);
      break;
    }
    if (run & 0x80) {
      uint64_t n = std::min<uint64_t>(uint64_t{257u - run} * s.unit, left);
      if (!in.take(out ? out + done : nullptr, n)) return false;
      done += n;
    } else {
      uint64_t n = std::min<uint64_t>(uint64_t{run + 1u} * s.unit, left);
      if (!in.take(out ? pixel : nullptr, s.unit)) return false;
      if (out) {
        for (uint64_t at = 0; at < n; at += s.unit) std::memcpy(out + done + at, pixel, s.unit);
      }
      done += n;
    }
  }
  return true;
}

// Skips the coded lines of one page. Each group of lines starts with a
// repeat byte (the line is used n+1 times), then one coded line. Returns
// false when the data ends first.
bool skipLines(ByteSource& in, const PageShape& s) {
  uint64_t rows = s.rows;
  while (rows > 0) {
    uint8_t repeat;
    if (!in.byte(repeat)) return false;
    rows -= std::min<uint64_t>(rows, uint64_t{repeat} + 1);
    if (!codedLine(in, s, nullptr, 0)) return false;
  }
  return true;
}

// Reads the file header; the page header size and byte order. None when
// the stream is not of the kind.
struct FileStart {
  size_t headerSize = 0;
  bool little = false;
};
std::optional<FileStart> fileStart(ByteSource& in, RasterKind kind) {
  if (kind == RasterKind::PWG) {
    uint8_t sync[4];
    if (!in.take(sync, 4)) return std::nullopt;
    if (std::memcmp(sync, "RaS2", 4) == 0) return FileStart{kPWGHeader, false};
    if (std::memcmp(sync, "2SaR", 4) == 0) return FileStart{kPWGHeader, true};
    return std::nullopt;
  }
  // "UNIRAST", a zero byte, and a page count that writers often leave 0.
  uint8_t head[12];
  if (!in.take(head, sizeof head) || std::memcmp(head, "UNIRAST", 8) != 0) return std::nullopt;
  return FileStart{kURFHeader, false};
}

// The value of one colour of the pixel at x in a decoded line, 0-255.
uint8_t colourAt(const uint8_t* line, const Pixels& p, uint32_t x, int colour) {
  if (p.bitsPerColour == 1) return (line[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
  const size_t at = size_t{x} * static_cast<size_t>(p.colours) + static_cast<size_t>(colour);
  if (p.bitsPerColour == 8) return line[at];
  return line[at * 2 + (p.little ? 1 : 0)];  // the high byte of 16 bits
}

void rgbAt(const uint8_t* line, const Pixels& p, uint32_t x, uint32_t* sum) {
  switch (p.model) {
    case Model::Light:
      for (int i = 0; i < 3; i++) sum[i] += colourAt(line, p, x, 0);
      break;
    case Model::Dark:
      for (int i = 0; i < 3; i++) sum[i] += 255u - colourAt(line, p, x, 0);
      break;
    case Model::Rgb:
      for (int i = 0; i < 3; i++) sum[i] += colourAt(line, p, x, i);
      break;
    case Model::Cmyk: {
      const uint32_t k = colourAt(line, p, x, 3);
      for (int i = 0; i < 3; i++) sum[i] += 255u - std::min(255u, colourAt(line, p, x, i) + k);
      break;
    }
    case Model::None:
      break;
  }
}

// Where the picture's pixels are taken from: for each of `out` pixels along
// a side of `in`, `per` evenly spread source positions, in order.
std::vector<uint32_t> samplesAlong(uint32_t in, uint32_t out, uint32_t per) {
  std::vector<uint32_t> at;
  at.reserve(size_t{out} * per);
  const uint64_t parts = uint64_t{out} * per * 2;
  for (uint64_t i = 0; i < uint64_t{out} * per; i++) at.push_back(static_cast<uint32_t>((2 * i + 1) * in / parts));
  return at;
}

}  // namespace

int countRasterPages(Reader& reader, RasterKind kind) {
  ByteSource in(reader);
  auto start = fileStart(in, kind);
  if (!start) return 0;
  std::vector<uint8_t> header(start->headerSize);
  int pages = 0;
  while (in.take(header.data(), header.size())) {
    PageShape s = kind == RasterKind::PWG ? pwgShape(header.data(), start->little) : urfShape(header.data());
    if (!validShape(s)) break;
    pages++;
    if (!skipLines(in, s)) break;
  }
  return pages;
}

std::optional<RgbImage> firstRasterPage(Reader& reader, RasterKind kind, int maxSide) {
  ByteSource in(reader);
  auto start = fileStart(in, kind);
  if (!start || maxSide < 1) return std::nullopt;
  std::vector<uint8_t> header(start->headerSize);
  if (!in.take(header.data(), header.size())) return std::nullopt;
  const PageShape s = kind == RasterKind::PWG ? pwgShape(header.data(), start->little) : urfShape(header.data());
  if (!validShape(s) || s.pixels.model == Model::None || s.rows != s.height) return std::nullopt;
  if (s.bytesPerLine > kMaxPreviewLine) return std::nullopt;
  if (uint64_t{s.width} * static_cast<uint64_t>(s.pixels.colours * s.pixels.bitsPerColour) > uint64_t{s.bytesPerLine} * 8)
    return std::nullopt;

  // The picture's size, and a few source pixels per picture pixel each way
  // (every line is read, but only the sampled ones are decoded).
  const uint32_t side = static_cast<uint32_t>(maxSide);
  const uint32_t longer = std::max(s.width, s.height);
  auto scaled = [&](uint32_t n) {
    if (longer <= side) return n;
    return std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{n} * side + longer / 2) / longer));
  };
  RgbImage img;
  img.width = static_cast<int>(scaled(s.width));
  img.height = static_cast<int>(scaled(s.height));
  const uint32_t ow = static_cast<uint32_t>(img.width), oh = static_cast<uint32_t>(img.height);
  const uint32_t perX = std::clamp<uint32_t>(s.width / ow, 1, 3), perY = std::clamp<uint32_t>(s.height / oh, 1, 3);
  const std::vector<uint32_t> cols = samplesAlong(s.width, ow, perX), rows = samplesAlong(s.height, oh, perY);

  std::vector<uint32_t> sums(size_t{ow} * oh * 3, 0);
  std::vector<uint32_t> rowSamples(oh, 0);
  std::vector<uint32_t> lineSums(size_t{ow} * 3);
  std::vector<uint8_t> line(s.bytesPerLine);
  const uint8_t blank = s.pixels.model == Model::Dark || s.pixels.model == Model::Cmyk ? 0x00 : 0xFF;
  size_t next = 0;  // the next sampled row
  uint64_t row = 0;
  while (row < s.height && next < rows.size()) {
    uint8_t repeat;
    if (!in.byte(repeat)) break;
    const uint64_t end = row + repeat + 1;
    if (rows[next] >= end) {
      if (!codedLine(in, s, nullptr, 0)) break;
    } else {
      if (!codedLine(in, s, line.data(), blank)) break;
      // The line's sampled pixels once, added to every sampled row it
      // stands for (a repeated line may stand for many).
      std::fill(lineSums.begin(), lineSums.end(), 0);
      for (size_t c = 0; c < cols.size(); c++) rgbAt(line.data(), s.pixels, cols[c], &lineSums[(c / perX) * 3]);
      for (; next < rows.size() && rows[next] < end; next++) {
        const uint32_t ty = static_cast<uint32_t>(next / perY);
        uint32_t* out = &sums[size_t{ty} * ow * 3];
        for (size_t i = 0; i < lineSums.size(); i++) out[i] += lineSums[i];
        rowSamples[ty]++;
      }
    }
    row = end;
  }
  // Lines the data did not reach stay white.
  img.pixels.resize(sums.size());
  for (uint32_t y = 0; y < oh; y++) {
    const uint32_t n = rowSamples[y] * perX;
    for (size_t i = size_t{y} * ow * 3; i < size_t{y + 1} * ow * 3; i++)
      img.pixels[i] = n == 0 ? 255 : static_cast<uint8_t>((sums[i] + n / 2) / n);
  }
  return img;
}

}  // namespace tp
