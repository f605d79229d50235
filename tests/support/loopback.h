// Addresses and ports for peers. A fake printer answers SNMP on UDP port
// 161, which cannot be shared, so each test claims a loopback address of
// its own (every address of 127.0.0.0/8 reaches the loopback interface);
// the claim is a lock file held for the owner's lifetime, so tests run side
// by side (and a crashed test's claim goes with its process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp::test {

// A blocking TCP client of a loopback server ("127.0.0.1:8631"); every
// read and write waits at most `limitSeconds`. A failed connect leaves it
// unconnected: sends fail and reads find nothing.
class LoopbackClient {
 public:
  explicit LoopbackClient(const std::string& hostPort, int limitSeconds = 60);
  ~LoopbackClient() { close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // All of bytes; false when the connection broke first.
  bool send(std::string_view bytes);
  // Everything the server sends until it closes (or a read waits too long).
  std::string readToEnd();
  void close();

 private:
  int fd_ = -1;
};

// A TCP port that is free on address and stays this process's own among
// tests: it lies below the range the kernel hands out by itself and is
// claimed until the process ends.
Result<uint16_t> freePort(const std::string& address = "127.0.0.1");

class LoopbackAddress {
 public:
  // Claims a free address in 127.77.0.0/16 whose UDP port 161 and TCP port
  // 9100 are free. Aborts the process when none can be found.
  LoopbackAddress();
  LoopbackAddress(const LoopbackAddress&) = delete;
  LoopbackAddress& operator=(const LoopbackAddress&) = delete;
  ~LoopbackAddress();

  const std::string& str() const { return addr_; }

 private:
  std::string addr_;
  int lockFd_ = -1;
};

}  // namespace tp::test
