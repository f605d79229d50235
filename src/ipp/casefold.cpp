#include "ipp/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace tp {

namespace {

struct FoldRange {
  char32_t first;
  char32_t last;
  uint8_t stride;  // 1: every code point of the range; 2: every other one
  int32_t delta;
};

constexpr FoldRange kFold[] = {
#include "ipp/casefold_table.inc"
};

// An invalid byte becomes a value above every code point, so that it only
// ever equals the same byte.
constexpr char32_t kInvalidBase = 0x110000;

char32_t nextFolded(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    i++;
    return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
  }
  size_t len = 0;
  char32_t c = utf8::decode(s, i, len);
  i += len;
  if (c == utf8::kInvalid) return kInvalidBase + b;
  return simpleFold(c);
}

}  // namespace

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  // The last range whose first code point is not above c.
  auto it = std::upper_bound(std::begin(kFold), std::end(kFold), c,
                             [](char32_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFold)) return c;
  const FoldRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

std::string foldText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = nextFolded(s, i);
    if (c >= kInvalidBase) {
      out += static_cast<char>(c - kInvalidBase);
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

bool foldedEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tp
