// Byte streams: the one reader interface that request bodies, documents
// and files share, so that a document streams from the socket to its spool
// file and from there to a printer without being held whole in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns the count; 0 means the end of the
  // stream. A failure (a broken connection, a body over its limit, a
  // time-out) is an Error. May block; never call it from an I/O thread.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Reads up to n bytes like read, but may hand out bytes the reader
  // holds already instead of copying them into scratch (n bytes): the view
  // stays valid until the next call on the reader. Empty at the end.
  virtual Result<std::string_view> readView(char* scratch, size_t n) {
    auto got = read(scratch, n);
    if (!got) return got.error();
    return std::string_view(scratch, std::min(*got, n));
  }
};

// Reads from a string held by the caller.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads everything that is left, up to max bytes; more is an error of kind
// Invalid with the text "body too large".
Result<std::string> readAll(Reader& r, size_t max);

}  // namespace tp
