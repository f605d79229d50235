/*
 * Drains a Reader in pieces of up to 16 KiB, testing the limit before each append so that the
 * result never exceeds max bytes.
 */
#include "base/io.h"

namespace tp {

Result<std::string> readAll(Reader& r, size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > max) return Error("body too large", ErrorKind::Invalid);
    out.append(buf, *n);
  }
}

}  // namespace tp
