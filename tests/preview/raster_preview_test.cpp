// The first page of PWG and Apple raster drawn small, and the PNG made of
// it: pages coded here from a known picture (four coloured quarters) in
// each kind of pixel the decoder takes.
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "../ipp/raster_fixture.h"
#include "base/io.h"
#include "ipp/raster.h"
#include "preview/png.h"

using namespace tp;
using namespace tp::test;

namespace {

using Rgb = std::array<uint8_t, 3>;

// Quarters: red, green / blue, white.
Rgb quarterColour(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // With w = 1000 the columns 0 to 499 are left and 500 to 999 right. The upper and lower halves
  // divide the same way, and document repeats its lines by the same h / 2.
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
  return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

// Says what a high value means: white for Light, ink for Dark and Cmyk, the strength of each
// colour for Rgb.
enum class Model { Light, Dark, Rgb, Cmyk };

struct Format {
  const char* what;
  RasterKind kind;
  uint32_t space;  // the format's colour space number
  Model model;
  uint32_t bits;   // per colour
};

// Multiplied by the bits per colour this gives the bits per pixel, for example 4 * 8 = 32 for
// CMYK.
uint32_t coloursOf(Model m) { return m == Model::Rgb ? 3 : m == Model::Cmyk ? 4 : 1; }

// The page's colours of one picture pixel.
std::vector<uint8_t> coded(const Format& f, Rgb c) {
  // A plain average: red, green and blue all give 255 / 3 = 85 and white gives 255. In grey
  // formats the three coloured quarters therefore look the same and only the white one differs.
  // shown has to use the same formula.
  const uint8_t grey = static_cast<uint8_t>((c[0] + c[1] + c[2]) / 3);
  switch (f.model) {
    case Model::Light: return {grey};
    case Model::Dark: return {static_cast<uint8_t>(255 - grey)};
    case Model::Rgb: return {c[0], c[1], c[2]};
    // The colours are inverted into the first three inks and black stays 0, so the decoder gets
    // the exact colour back.
    case Model::Cmyk: return {static_cast<uint8_t>(255 - c[0]), static_cast<uint8_t>(255 - c[1]), static_cast<uint8_t>(255 - c[2]), 0};
  }
  return {};
}

// What a preview shows for a picture colour after the format's coding.
Rgb shown(const Format& f, Rgb c) {
  const uint8_t grey = static_cast<uint8_t>((c[0] + c[1] + c[2]) / 3);
  // One bit leaves only black and white: the coloured quarters at 85 turn black, the white one
  // stays white.
  if (f.bits == 1) return grey < 128 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
  if (f.model == Model::Light || f.model == Model::Dark) return {grey, grey, grey};
  return c;
}

// One decoded line of the picture in the format.
std::string line(const Format& f, uint32_t y, uint32_t w, uint32_t h) {
  std::string out;
  if (f.bits == 1) {
    // Eight pixels to a byte, the leftmost in the highest bit. Unused bits at the end of the last
    // byte stay 0.
    out.assign((w + 7) / 8, '\0');
    for (uint32_t x = 0; x < w; x++) {
      const bool ink = shown(f, quarterColour(x, y, w, h))[0] == 0;
      // A set bit is ink in Dark formats and white in Light ones.
      const bool bit = f.model == Model::Dark ? ink : !ink;
      if (bit) out[x / 8] = static_cast<char>(out[x / 8] | (0x80 >> (x % 8)));
    }
    return out;
  }
  for (uint32_t x = 0; x < w; x++) {
    for (uint8_t v : coded(f, quarterColour(x, y, w, h))) {
      out += static_cast<char>(v);
      // Writing the byte twice makes the 16-bit value v * 257, so 255 becomes 65535. Both halves
      // being equal, the byte order does not matter.
      if (f.bits == 16) out += static_cast<char>(v);
    }
  }
  return out;
}

// Codes one line in runs: repeated pixels as one, others literally.
std::string codeLine(const std::string& bytes, size_t unit) {
  std::string out;
  const size_t n = bytes.size() / unit;
  auto px = [&](size_t i) { return bytes.substr(i * unit, unit); };
  size_t i = 0;
  while (i < n) {
    // A run of equal pixels is written as its length less one, then the pixel once. 500 equal
    // pixels become runs of 128, 128, 128 and 116, with count bytes 127, 127, 127 and 115.
    size_t same = 1;
    while (i + same < n && same < 128 && px(i + same) == px(i)) same++;
    if (same > 1) {
      out += static_cast<char>(same - 1);
      out += px(i);
      i += same;
      continue;
    }
    size_t lit = 1;
    while (i + lit < n && lit < 128 && px(i + lit) != px(i + lit - 1)) lit++;
    // Two to 128 literal pixels give 255 down to 129. A single one gives 256, which is cut to 0,
    // the code for a run of one, so it still decodes correctly. For the pixels A B B the output is
    // 255 A B, then 0 B.
    out += static_cast<char>(257 - lit);
    out += bytes.substr(i * unit, lit * unit);
    i += lit;
  }
  return out;
}

void put32(std::string& s, size_t at, uint32_t v) {
  // Most significant byte first. The string must already reach at least four bytes past the
  // offset.
  for (int i = 0; i < 4; i++) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// A one-page document of the picture; identical lines are coded once with
// a repeat count.
std::string document(const Format& f, uint32_t w, uint32_t h, uint32_t order = 0) {
  // The line length is rounded up to whole bytes: 1000 one-bit pixels take 125 bytes.
  const uint32_t bpp = f.bits * coloursOf(f.model);
  const uint32_t bpl = (w * bpp + 7) / 8;
  std::string out;
  if (f.kind == RasterKind::PWG) {
    std::string hd(kPWGPageHeader, '\0');
    put32(hd, 372, w);
    put32(hd, 376, h);
    put32(hd, 384, f.bits);
    put32(hd, 388, bpp);
    put32(hd, 392, bpl);
    // Only the planar case of the tests passes something other than 0; the URF branch ignores it.
    put32(hd, 396, order);
    put32(hd, 400, f.space);
    put32(hd, 420, coloursOf(f.model));
    out = "RaS2" + hd;
  } else {
    std::string hd(kURFPageHeader, '\0');
    hd[0] = static_cast<char>(bpp);
    hd[1] = static_cast<char>(f.space);
    put32(hd, 12, w);
    put32(hd, 16, h);
    // The length is given because the text contains zero bytes and would otherwise end after
    // "UNIRAST". The final 1 is the page count.
    out = std::string("UNIRAST\0\0\0\0\1", kURFFileHeader) + hd;
  }
  // The two halves' lines, each coded once.
  const size_t unit = (bpp + 7) / 8;
  const std::string halves[] = {codeLine(line(f, 0, w, h), unit), codeLine(line(f, h - 1, w, h), unit)};
  uint32_t y = 0;
  while (y < h) {
    const bool bottom = y >= h / 2;
    const uint32_t end = bottom ? h : h / 2;
    // The count byte holds repeats less one, so 256 lines are the most at once. Of 1400 lines each
    // half of 700 goes out as 256, 256 and 188, and taking the rest of the half as limit keeps a
    // repeat from crossing into the other colours.
    const uint32_t repeat = std::min<uint32_t>(end - y, 256);
    out += static_cast<char>(repeat - 1);
    out += halves[bottom ? 1 : 0];
    y += repeat;
  }
  return out;
}

std::optional<RgbImage> draw(const std::string& doc, RasterKind kind, int side = 400) {
  StringReader in(doc);
  return firstRasterPage(in, kind, side);
}

// Three bytes per pixel, row after row. The coordinates are not checked and must lie inside the
// image.
Rgb pixel(const RgbImage& img, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)) * 3;
  return {img.pixels[at], img.pixels[at + 1], img.pixels[at + 2]};
}

}  // namespace

TEST(RasterPreview, EveryKindOfPixelIsDrawnScaledToTheLongerSide) {
  const Format formats[] = {
      {"PWG sGray 8", RasterKind::PWG, 18, Model::Light, 8},
      {"PWG black 8", RasterKind::PWG, 3, Model::Dark, 8},
      {"PWG black 1", RasterKind::PWG, 3, Model::Dark, 1},
      {"PWG sGray 1", RasterKind::PWG, 18, Model::Light, 1},
      {"PWG sRGB 8", RasterKind::PWG, 19, Model::Rgb, 8},
      {"PWG sRGB 16", RasterKind::PWG, 19, Model::Rgb, 16},
      {"PWG CMYK 8", RasterKind::PWG, 6, Model::Cmyk, 8},
      {"URF sGray 8", RasterKind::URF, 0, Model::Light, 8},
      {"URF sRGB 8", RasterKind::URF, 1, Model::Rgb, 8},
      {"URF Adobe RGB 16", RasterKind::URF, 3, Model::Rgb, 16},
      {"URF CMYK 8", RasterKind::URF, 6, Model::Cmyk, 8},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.what);
    // 1000 x 1400 pixels (a small page at 120 dpi): 286 x 400 drawn.
    auto img = draw(document(f, 1000, 1400), f.kind);
    ASSERT_TRUE(img.has_value());
    // 1000 * 400 / 1400 = 285.7, rounded to 286.
    EXPECT_EQ(img->width, 286);
    EXPECT_EQ(img->height, 400);
    ASSERT_EQ(img->pixels.size(), size_t{286} * 400 * 3);
    // One point near the middle of each quarter, away from the edges at 143 and 200 where scaling
    // may blend neighbours. The order matches the colours in the next line.
    const int probes[][2] = {{70, 100}, {215, 100}, {70, 300}, {215, 300}};
    const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int i = 0; i < 4; i++) EXPECT_EQ(pixel(*img, probes[i][0], probes[i][1]), shown(f, colours[i])) << "quarter " << i;
  }
}

TEST(RasterPreview, SmallPagesKeepTheirSizeAndWideOnesScaleByWidth) {
  // The page counting tests' pages (40 x 30, runs of all three kinds,
  // blank ends of lines white).
  auto small = draw(pwgRaster(2, {}), RasterKind::PWG);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 40);
  EXPECT_EQ(small->height, 30);
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(pixel(*small, 39, 15), (Rgb{255, 255, 255}));  // the rest of a line blank: white
  auto urf = draw(urfRaster(1, {.width = 40, .height = 30, .bitsPerPixel = 24}), RasterKind::URF);
  ASSERT_TRUE(urf.has_value());
  EXPECT_EQ(urf->width, 40);

  const Format rgb{"sRGB", RasterKind::PWG, 19, Model::Rgb, 8};
  // The width is the longer side here: 1200 shrinks to 400, and 300 with it to 100.
  auto wide = draw(document(rgb, 1200, 300), RasterKind::PWG, 400);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->width, 400);
  EXPECT_EQ(wide->height, 100);
}

TEST(RasterPreview, WhatCannotBeDrawnGivesNone) {
  const Format grey{"sGray", RasterKind::PWG, 18, Model::Light, 8};
  const std::string good = document(grey, 100, 80);
  // Shows first that the unchanged document draws, so the cases made from it fail because of their
  // one change.
  ASSERT_TRUE(draw(good, RasterKind::PWG).has_value());
  const Format lab{"CIELab", RasterKind::URF, 2, Model::Rgb, 8};
  struct Case {
    const char* what;
    std::string doc;
    RasterKind kind;
  } cases[] = {
      {"not raster", "%PDF-1.4\n", RasterKind::PWG},
      {"the other kind", good, RasterKind::URF},
      {"page header cut short", good.substr(0, 4 + 1000), RasterKind::PWG},
      {"planar pixels", document(grey, 100, 80, 2), RasterKind::PWG},
      {"an unknown colour space", document(lab, 100, 80), RasterKind::URF},
      {"no pages", "RaS2", RasterKind::PWG},
  };
  for (const auto& c : cases) EXPECT_FALSE(draw(c.doc, c.kind).has_value()) << c.what;
}

TEST(RasterPreview, LinesTheDataDoesNotReachAreWhite) {
  const Format rgb{"sRGB", RasterKind::PWG, 19, Model::Rgb, 8};
  const std::string doc = document(rgb, 100, 80);
  // Cut inside the one coded line of the lower half.
  auto img = draw(doc.substr(0, doc.size() - 5), RasterKind::PWG);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(pixel(*img, 10, 2), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(*img, 10, 70), (Rgb{255, 255, 255}));
}

TEST(PreviewPng, DecodesToThePicture) {
  RgbImage img;
  img.width = 7;
  img.height = 5;
  // The 105 values wrap past 255 but are all different, 11 being odd, so swapped channels or
  // shifted rows cannot go unnoticed.
  for (int i = 0; i < 7 * 5 * 3; i++) img.pixels.push_back(static_cast<uint8_t>(i * 11));
  auto png = encodePng(img);
  ASSERT_TRUE(png.ok()) << png.error().message();
  png_image back{};
  back.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&back, png->data(), png->size()));
  back.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(back));
  ASSERT_TRUE(png_image_finish_read(&back, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(back.width, 7u);
  EXPECT_EQ(back.height, 5u);
  EXPECT_EQ(pixels, img.pixels);

  // One byte short of 7 * 5 * 3 = 105: the encoder has to refuse a buffer that does not fit the
  // stated size.
  img.pixels.pop_back();
  EXPECT_FALSE(encodePng(img).ok());
}
