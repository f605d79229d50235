#include "ipp/frame.h"

namespace tp {

namespace {

constexpr unsigned char kEndTag = 0x03;
constexpr unsigned char kFirstValueTag = 0x10;
constexpr unsigned char kExtensionTag = 0x7F;  // the real tag follows in four bytes

unsigned byteAt(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }

}  // namespace

int64_t ippMessageLength(std::string_view b) {
  // version (2), operation or status (2), request id (4)
  constexpr size_t kHeader = 8;
  if (!b.empty() && (byteAt(b, 0) < 1 || byteAt(b, 0) > 2)) return -1;
  if (b.size() < kHeader) return 0;
  size_t pos = kHeader;
  for (;;) {
    if (pos >= b.size()) return 0;
    unsigned tag = byteAt(b, pos++);
    if (tag == kEndTag) return static_cast<int64_t>(pos);
    if (tag == 0) return -1;
    if (tag < kFirstValueTag) continue;  // a group delimiter
    if (tag == kExtensionTag) pos += 4;
    // name-length, name, value-length, value
    for (int field = 0; field < 2; ++field) {
      if (pos + 2 > b.size()) return 0;
      size_t len = (byteAt(b, pos) << 8) | byteAt(b, pos + 1);
      pos += 2 + len;
    }
  }
}

}  // namespace tp
