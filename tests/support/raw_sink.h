// A raw printer port (the port-9100 protocol) inside the test process: it
// accepts connections on a loopback address and keeps, counts or ignores
// what they send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tp::test {

class RawSink {
 public:
  enum class Mode {
    Keep,       // keeps each connection's bytes (small documents)
    Count,      // counts bytes only (large documents)
    NeverRead,  // accepts and never reads: the sender's writes stall
  };

  // Listens on address:port (port 0: any free port).
  static Result<std::unique_ptr<RawSink>> start(const std::string& address, uint16_t port = 0,
                                                 Mode mode = Mode::Keep);
  RawSink(const RawSink&) = delete;
  RawSink& operator=(const RawSink&) = delete;
  ~RawSink();

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  size_t accepted() const { return accepted_.load(); }
  // Connections the sender has closed, with their bytes (Keep mode) in the
  // order they closed.
  std::vector<std::string> finished() const;
  size_t finishedCount() const;
  // All bytes read so far.
  uint64_t bytes() const { return bytes_.load(); }

 private:
  RawSink() = default;
  void loop();

  Mode mode_ = Mode::Keep;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the loop
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<size_t> accepted_{0};
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mu_;  // guards finished_
  std::vector<std::string> finished_;
};

}  // namespace tp::test
