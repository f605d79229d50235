// The real tarnwey-print binary: the console's exits and a whole run from
// start to a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

using namespace std::chrono_literals;

namespace {

std::string binary() {
  const char* b = std::getenv("TP_BINARY");
  return b ? b : "tarnwey-print";
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tp-main-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A child process whose standard error goes to a file; killed by PID when
// the test ends early.
struct Child {
  pid_t pid = -1;
  std::string errFile;
  std::optional<int> status;

  Child(const std::vector<std::string>& args, const std::string& errPath) : errFile(errPath) {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Waits up to `limit` for the exit; the exit status, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status && std::chrono::steady_clock::now() < end) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else std::this_thread::sleep_for(20ms);
    }
    return status;
  }
  std::string err() const { return *tp::readFile(errFile); }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// One HTTP/1.0 GET on loopback; the whole answer, or empty on failure.
std::string httpGet(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  return out;
}

void writeConfig(const std::string& path, const std::string& listen) {
  std::ofstream(path) << R"({"site": "Test", "listen": ")" << listen << R"(", "tls_listen": "127.0.0.1:0",
    "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
    "queues": [{"name": "office"}]})";
}

}  // namespace

TEST(Console, UnknownCommandAndMissingConfiguration) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-config", d.path + "/x.json", "frobnicate"}, 1, "tarnwey-print: unknown command \"frobnicate\"\n"},
      {{"-config", d.path + "/x.json", "say \"hi\""}, 1, "tarnwey-print: unknown command \"say \\\"hi\\\"\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{binary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child p(args, d.path + "/err");
    ASSERT_EQ(p.wait(10s), c.status);
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST(Run, MissingConfigurationExitsWithStatusOne) {
  TempDir d;
  Child p({binary(), "-config", d.path + "/missing.json"}, d.path + "/err");
  ASSERT_EQ(p.wait(10s), 1) << p.err();
  std::string err = p.err();
  EXPECT_NE(err.find("level=ERROR msg=config err=\"open " + d.path + "/missing.json: no such file or directory\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("msg=\"Tarnwey Print stopped\""), std::string::npos) << err;
}

TEST(Run, InvalidConfigurationExitsWithStatusOne) {
  TempDir d;
  std::ofstream(d.path + "/c.json") << R"({"queues": [{"name": "a/b"}]})";
  Child p({binary(), "-config", d.path + "/c.json"}, d.path + "/err");
  ASSERT_EQ(p.wait(10s), 1) << p.err();
  EXPECT_NE(p.err().find("err=\"queue 1 needs a name without / ? #\""), std::string::npos) << p.err();
}

TEST(Run, TakenAddressExitsWithStatusOne) {
  TempDir d;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  writeConfig(d.path + "/c.json", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  Child p({binary(), "-config", d.path + "/c.json"}, d.path + "/err");
  ASSERT_EQ(p.wait(10s), 1) << p.err();
  EXPECT_NE(p.err().find("level=ERROR msg=http err="), std::string::npos) << p.err();
  ::close(s);
}

TEST(Run, ServesAndStopsCleanlyOnSigterm) {
  TempDir d;
  int port = freePort();
  writeConfig(d.path + "/c.json", "127.0.0.1:" + std::to_string(port));
  Child p({binary(), "-config", d.path + "/c.json"}, d.path + "/err");

  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    answer = httpGet(port, "/nothing-here");
    ASSERT_FALSE(p.status) << p.err();
  }
  EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u) << answer;

  std::string err = p.err();
  EXPECT_NE(err.find("level=INFO msg=\"Tarnwey Print started\" version=0.2.6 listen=127.0.0.1:" +
                     std::to_string(port) + " queues=1 printers=1"),
            std::string::npos)
      << err;
  // The spool folder is made beside the configuration.
  EXPECT_EQ(::access((d.path + "/spool/docs").c_str(), F_OK), 0);

  ::kill(p.pid, SIGTERM);
  // The listeners stop within 10 s and the whole process within 15 s.
  EXPECT_EQ(p.wait(15s), 0) << p.err();
}
