#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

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

// The lowest port the kernel hands out by itself.
int ephemeralLow() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return low;
}

}  // namespace

Result<uint16_t> freePort(const std::string& address) {
  // A port the kernel handed out once (bind to port 0) may go to anyone's
  // bind or connect before the caller binds it, and a peer that cannot bind
  // its port may go on answering on another socket while a test talks to
  // whoever took it. So ports come from below the kernel's ephemeral range,
  // which neither port 0 nor an outgoing connection takes, and each is
  // claimed by a lock file held until this process ends.
  static std::mutex mutex;
  static std::vector<int> held;
  ::mkdir(kLockDir, 0777);
  const int top = ephemeralLow() - 1;
  const int bottom = std::max(10000, top - 12000);
  if (top <= bottom) return Error("the ephemeral port range leaves no room for test ports");
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> pick(bottom, top);
  for (int attempt = 0; attempt < 500; attempt++) {
    const auto port = static_cast<uint16_t>(pick(rng));
    std::string lock = std::string(kLockDir) + "/port-" + std::to_string(port) + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0 || !canBind(address, SOCK_STREAM, port)) {
      ::close(fd);
      continue;
    }
    std::lock_guard guard(mutex);
    held.push_back(fd);
    return port;
  }
  return Error("no free test port on " + address);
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

LoopbackClient::LoopbackClient(const std::string& hostPort, int limitSeconds) {
  const size_t colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (colon == std::string::npos || ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval limit{limitSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

bool LoopbackClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string LoopbackClient::readToEnd() {
  std::string out;
  if (fd_ < 0) return out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tp::test
