// Host name look-ups with a time limit, against the system's resolver.
#include "base/resolve.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tp {
namespace {

using namespace std::chrono_literals;

TEST(Resolve, AddressesAndNames) {
  struct Row {
    std::string name;
    std::string want;  // one of the addresses, or the error kind's name
  } rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8::1", "2001:db8::1"},  // a literal in its usual spelling, at once
      {"localhost", "127.0.0.1"},       // from the hosts file
  };
  for (const auto& r : rows) {
    auto got = resolveHost(r.name, 2s);
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().message();
    EXPECT_NE(std::find(got->begin(), got->end(), r.want), got->end()) << r.name;
  }
  EXPECT_TRUE(resolveHost("", 2s).error().is(ErrorKind::NotFound));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(resolveHost("printer.example", 2s, stopped.get_token()).error().is(ErrorKind::Cancelled));
  EXPECT_TRUE(resolveHost("192.0.2.7", 2s, stopped.get_token()).ok());  // a literal needs no look-up
}

// Brings up the loopback interface of the current network namespace.
bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// A name server that never answers: in a child with network and mount
// namespaces of its own, the resolver's configuration names 127.0.0.1,
// where a socket takes the questions and says nothing. The look-up ends at
// its limit with a time-out.
TEST(Resolve, ASilentNameServerCostsTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  char conf[] = "/tmp/resolv-silent-XXXXXX";
  int fd = ::mkstemp(conf);
  ASSERT_GE(fd, 0);
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // never outlive the test
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    if (!loopbackUp()) ::_exit(13);
    int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(14);
    auto got = resolveHost("printer.example", 300ms);
    if (got.ok()) ::_exit(15);
    ::_exit(got.error().is(ErrorKind::Timeout) ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unlink(conf);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tp
