// Request bodies as a test scripts them.
#pragma once

#include <algorithm>
#include <string>

#include "base/io.h"

namespace tp::test {

// Hands out fixed bytes, at most `piece` of them a call (as a socket gives
// a body in pieces), and once they are all read either ends or, with
// breaksAtEnd, fails like a connection that drops.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::string bytes, bool breaksAtEnd, size_t piece = std::string::npos)
      : bytes_(std::move(bytes)), breaksAtEnd_(breaksAtEnd), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == bytes_.size() && breaksAtEnd_) return Error("connection reset by peer");
    size_t k = std::min({n, bytes_.size() - pos_, piece_});
    bytes_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool breaksAtEnd_;
  size_t piece_;
};

}  // namespace tp::test
