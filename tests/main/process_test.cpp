// The real tarnwey-print binary: the console's exits and a whole run from
// start to a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tp::test::ChildProcess;
using tp::test::TempDir;

namespace {

// Starts the server program as a child process and judges it from outside: by its exit status, by
// the text it wrote to a file and, in the last test, by an HTTP answer. Each test has its own
// TempDir for the configuration and the output. The tests of failing starts wait for the exit
// before they read the output, so the text is complete by then. TP_BINARY names the program to
// run, with tarnwey-print as the fallback.
std::string binary() {
  const char* b = std::getenv("TP_BINARY");
  return b ? b : "tarnwey-print";
}

// The binary run with args, its standard output and error going to the
// file errPath.
struct Binary {
  ChildProcess child;
  std::string errPath;

  Binary(const std::vector<std::string>& args, std::string errPath_) : errPath(std::move(errPath_)) {
    std::vector<std::string> argv{binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = ChildProcess::spawn({.argv = argv, .env = {}, .outputFile = errPath});
    // A constructor cannot use the ASSERT macros, so a failed spawn is only recorded; child then
    // stays default-constructed and the test carries on.
    if (c) child = std::move(*c);
    else ADD_FAILURE() << c.error().message();
  }
  std::string err() const { return tp::test::readFileOrEmpty(errPath); }
};

// One HTTP/1.0 GET on loopback; the whole answer, or empty on failure.
std::string httpGet(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A refused connection leaves out empty, which the SIGTERM test takes as "not listening yet" and
  // tries again.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive makes the server close after its answer; that close ends the
    // read loop below.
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
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before a child reads it. Port 0 for TLS lets the system pick a free one.
  std::ofstream(path) << R"({"site": "Test", "listen": ")" << listen << R"(", "tls_listen": "127.0.0.1:0",
    "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
    "queues": [{"name": "office"}]})";
}

}  // namespace

// x.json is never created, yet the whole output must be the complaint about the command: a message
// about the configuration would break the exact comparison. The second case shows that quotes
// inside the command come out escaped.
TEST(Console, UnknownCommandAndMissingConfiguration) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-config", d.path() + "/x.json", "frobnicate"}, 1, "tarnwey-print: unknown command \"frobnicate\"\n"},
      {{"-config", d.path() + "/x.json", "say \"hi\""}, 1, "tarnwey-print: unknown command \"say \\\"hi\\\"\"\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Binary p(c.args, d.file("err" + std::to_string(++n)));
    ASSERT_EQ(p.child.waitFor(10s), c.status);
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST(Run, MissingConfigurationExitsWithStatusOne) {
  TempDir d;
  Binary p({"-config", d.path() + "/missing.json"}, d.path() + "/err");
  ASSERT_EQ(p.child.waitFor(10s), 1) << p.err();
  std::string err = p.err();
  EXPECT_NE(err.find("level=ERROR msg=config err=\"open " + d.path() + "/missing.json: no such file or directory\""),
            std::string::npos)
      << err;
  // A start that fails still logs the stop line.
  EXPECT_NE(err.find("msg=\"Tarnwey Print stopped\""), std::string::npos) << err;
}

TEST(Run, InvalidConfigurationExitsWithStatusOne) {
  TempDir d;
  struct Case {
    std::string config, err;
  } cases[] = {
      {R"({"queues": [{"name": "a/b"}]})", R"(err="queue 1 needs a name without / ? #")"},
      // The directory unit's own rules are part of the check.
      {R"({"directory": {"kind": "ad"}})", R"x(err="directory: kind \"ad\" is not supported (use ldap or windows)")x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = std::to_string(++n);
    std::ofstream(d.file("c" + name + ".json")) << c.config;
    Binary p({"-config", d.file("c" + name + ".json")}, d.file("err" + name));
    ASSERT_EQ(p.child.waitFor(10s), 1) << p.err();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
  }
}

TEST(Run, TakenAddressExitsWithStatusOne) {
  TempDir d;
  // The test holds a listening socket itself. sin_port stays 0, so the kernel picks the port and
  // getsockname reads it back for the configuration. The socket must stay open until the child has
  // exited, or the address would be free again.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  writeConfig(d.path() + "/c.json", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  Binary p({"-config", d.path() + "/c.json"}, d.path() + "/err");
  ASSERT_EQ(p.child.waitFor(10s), 1) << p.err();
  EXPECT_NE(p.err().find("level=ERROR msg=http err="), std::string::npos) << p.err();
  ::close(s);
}

TEST(Run, ServesAndStopsCleanlyOnSigterm) {
  TempDir d;
  // The port is chosen beforehand because the test has to know where to connect.
  auto free = tp::test::freePort();
  ASSERT_TRUE(free.ok());
  int port = *free;
  writeConfig(d.path() + "/c.json", "127.0.0.1:" + std::to_string(port));
  Binary p({"-config", d.path() + "/c.json"}, d.path() + "/err");

  std::string answer;
  // At most 600 rounds with 50 ms of sleep each, so at least 30 s are allowed for the start; the
  // first answer ends the wait.
  for (int i = 0; i < 600 && answer.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    answer = httpGet(port, "/nothing-here");
    // A server that has died ends the test at once, with its output, instead of using up all
    // rounds.
    ASSERT_TRUE(p.child.running()) << p.err();
  }
  // Finding the text at position 0 makes this a prefix test. A 404 is enough to show that requests
  // are being answered.
  EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u) << answer;

  // Read while the server still runs, so the started line must be in the file by the time the
  // first answer has come.
  std::string err = p.err();
  EXPECT_NE(err.find("level=INFO msg=\"Tarnwey Print started\" version=0.2.6 listen=127.0.0.1:" +
                     std::to_string(port) + " queues=1 printers=1"),
            std::string::npos)
      << err;
  // The spool folder is made beside the configuration.
  EXPECT_EQ(::access((d.path() + "/spool/docs").c_str(), F_OK), 0);

  ::kill(p.child.pid(), SIGTERM);
  // The listeners stop within 10 s and the whole process within 15 s.
  EXPECT_EQ(p.child.waitFor(15s), 0) << p.err();
}
