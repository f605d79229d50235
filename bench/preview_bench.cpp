// The cost of a first-page preview when it is made: pdftoppm in its
// confined child (wall time and the child's peak resident memory) for a
// one-page and a 100-page PDF, and our raster decoder for an A4 page at
// 300 dpi in sRGB (the whole ~25 MB page walked, its picture drawn and
// written as PNG, in process). Medians of several runs. The cached answer's
// rate over HTTP is measured by bench-api (GET /api/jobs/1/preview).
//
//   bench-preview [runs]   (default 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "preview/preview.h"
#include "support/pdf.h"
#include "support/temp_dir.h"

namespace {

using namespace tp;
using namespace tp::test;
using Steady = std::chrono::steady_clock;

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// An A4 page at 300 dpi, sRGB, every line different and coded in literal
// runs (the most data per page a writer sends).
std::string a4Raster() {
  const uint32_t w = 2480, h = 3508;
  std::string hd(1796, '\0');
  put32(hd, 372, w);
  put32(hd, 376, h);
  put32(hd, 384, 8);
  put32(hd, 388, 24);
  put32(hd, 392, w * 3);
  put32(hd, 400, 19);
  put32(hd, 420, 3);
  std::string out = "RaS2" + hd;
  out.reserve(out.size() + size_t{h} * (w * 3 + w / 128 + 2));
  for (uint32_t y = 0; y < h; y++) {
    out += '\0';
    for (uint32_t x = 0; x < w; x += 128) {
      const uint32_t n = std::min<uint32_t>(128, w - x);
      out += static_cast<char>(257 - n);
      for (uint32_t i = 0; i < n * 3; i++) out += static_cast<char>((x + i + y) * 7);
    }
  }
  return out;
}

struct Sample {
  double ms = 0;
  long peakKiB = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TempDir dir("bench-preview");
  Previews previews({{}, 1, Previews::defaultLimits()});
  struct Doc {
    const char* what;
    std::string format;
    std::string bytes;
  } docs[] = {
      {"PDF, 1 page", "application/pdf", makePdf(1, "A one-page letter")},
      {"PDF, 100 pages", "application/pdf", makePdf(100, "A long report")},
      {"PWG raster, A4 300 dpi sRGB", "image/pwg-raster", a4Raster()},
  };
  std::printf("%-30s %10s %12s %14s %10s\n", "document", "bytes", "median ms", "peak KiB (max)", "PNG bytes");
  int id = 1;
  for (const Doc& d : docs) {
    Job j;
    j.id = id++;
    j.state = "held";
    j.format = d.format;
    j.file = dir.file(std::to_string(j.id) + ".prn");
    writeFile(j.file, d.bytes);
    std::vector<double> ms;
    long peak = 0;
    size_t png = 0;
    for (int r = 0; r < runs; r++) {
      ChildOutput child;
      const auto start = Steady::now();
      auto made = previews.make(j, {}, &child);
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      if (!made) {
        std::fprintf(stderr, "%s: %s\n", d.what, made.error().message().c_str());
        return 1;
      }
      png = made->size();
      peak = std::max(peak, static_cast<long>(child.peakMemoryKiB));
    }
    std::printf("%-30s %10zu %12.1f %14s %10zu\n", d.what, d.bytes.size(), median(ms),
                peak ? std::to_string(peak).c_str() : "in process", png);
  }
  return 0;
}
