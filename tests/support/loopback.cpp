#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tp::test {

namespace {

constexpr const char* kLockDir = "/tmp/tarnwey-test-loopback";

bool canBind(const std::string& address, int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<uint16_t> freePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int e = errno;
    ::close(fd);
    return Error::fromErrno(e, "bind " + address);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return static_cast<uint16_t>(ntohs(sa.sin_port));
}

LoopbackAddress::LoopbackAddress() {
  ::mkdir(kLockDir, 0777);
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> hi(1, 254), lo(2, 254);
  for (int attempt = 0; attempt < 500; attempt++) {
    std::string addr = "127.77." + std::to_string(hi(rng)) + "." + std::to_string(lo(rng));
    std::string lock = std::string(kLockDir) + "/" + addr + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
      ::close(fd);
      continue;
    }
    // Port 161 can be bound only by root; without root, SNMP peers cannot
    // run anyway and the address still serves TCP peers.
    bool snmpFree = ::geteuid() != 0 || canBind(addr, SOCK_DGRAM, 161);
    if (!snmpFree || !canBind(addr, SOCK_STREAM, 9100)) {
      ::close(fd);
      continue;
    }
    addr_ = addr;
    lockFd_ = fd;
    return;
  }
  std::fprintf(stderr, "no free loopback address for a test peer\n");
  std::abort();
}

LoopbackAddress::~LoopbackAddress() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace tp::test
