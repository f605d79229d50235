#include "api/qr.h"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <qrencode.h>

#include "base/base64.h"

namespace tp::api {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrOwner = std::unique_ptr<QRcode, QrFree>;

constexpr int kQuiet = 4;  // modules of white around the symbol

}  // namespace

std::string qrSvg(std::string_view text) {
  // libqrencode wants a C string: a text with a NUL in it cannot be encoded.
  std::string c(text);
  if (c.find('\0') != std::string::npos) return {};
  QrOwner q(QRcode_encodeString8bit(c.c_str(), 0, QR_ECLEVEL_M));
  if (!q) return {};
  const int n = q->width;
  const int side = n + 2 * kQuiet;
  // One path: a run of dark modules in a row is one rectangle.
  std::string path;
  for (int y = 0; y < n; y++) {
    for (int x = 0; x < n;) {
      if (!(q->data[y * n + x] & 1)) {
        x++;
        continue;
      }
      int run = 1;
      while (x + run < n && (q->data[y * n + x + run] & 1)) run++;
      path += fmt::format("M{} {}h{}v1h-{}z", x + kQuiet, y + kQuiet, run, run);
      x += run;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
      side, path);
}

std::string qrDataUri(std::string_view text) {
  std::string svg = qrSvg(text);
  if (svg.empty()) return {};
  return "data:image/svg+xml;base64," + base64Encode(svg);
}

}  // namespace tp::api
