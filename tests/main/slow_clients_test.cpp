// The real binary under attack on loopback: a thousand slow clients must
// not starve the release screen's API or the print queues, and a document
// declared too large is answered in IPP without being read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tp::test::ChildProcess;
using tp::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

std::string binary() {
  const char* b = std::getenv("TP_BINARY");
  return b ? b : "tarnwey-print";
}

// A blocking loopback connection from `from` to 127.0.0.1:port; -1 on
// failure. Every read and write waits at most 10 s.
int connectFrom(const std::string& from, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends `request` on a new connection and reads until the server closes
// it (the requests ask for that); the whole answer, or empty on failure.
std::string exchange(const std::string& from, int port, const std::string& request) {
  int s = connectFrom(from, port);
  if (s < 0) return {};
  std::string out;
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

// One IPP attribute: value tag, name, value.
void ippAttr(std::string& m, unsigned char tag, std::string_view name, std::string_view value) {
  m += static_cast<char>(tag);
  m += static_cast<char>(name.size() >> 8);
  m += static_cast<char>(name.size() & 0xff);
  m += name;
  m += static_cast<char>(value.size() >> 8);
  m += static_cast<char>(value.size() & 0xff);
  m += value;
}

// An IPP/2.0 request with the usual operation attributes.
std::string ippRequest(uint16_t op, const std::string& uri, const std::string& user = {}) {
  std::string m = {2, 0, static_cast<char>(op >> 8), static_cast<char>(op & 0xff), 0, 0, 0, 7};
  m += '\x01';
  ippAttr(m, 0x47, "attributes-charset", "utf-8");
  ippAttr(m, 0x48, "attributes-natural-language", "en");
  ippAttr(m, 0x45, "printer-uri", uri);
  if (!user.empty()) ippAttr(m, 0x42, "requesting-user-name", user);
  if (op == 0x000B) ippAttr(m, 0x44, "requested-attributes", "printer-state");
  m += '\x03';
  return m;
}

std::string ippPost(int port, const std::string& body, const std::string& declaredLength = {}) {
  return "POST /ipp/print/office HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/ipp\r\nConnection: close\r\nContent-Length: " +
         (declaredLength.empty() ? std::to_string(body.size()) : declaredLength) + "\r\n\r\n" + body;
}

// The IPP answer in an HTTP answer: its status code, or -1.
int ippStatus(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
  size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos || answer.size() < body + 8) return -1;
  return (static_cast<unsigned char>(answer[body + 6]) << 8) | static_cast<unsigned char>(answer[body + 7]);
}

struct Site {
  TempDir dir;
  int port = 0;
  ChildProcess child;

  explicit Site(const std::string& extra) {
    auto free = tp::test::freePort();
    if (!free.ok()) {
      ADD_FAILURE() << free.error().message();
      return;
    }
    port = *free;
    std::ofstream(dir.file("c.json")) << R"({"site": "Test", "listen": "127.0.0.1:)" << port
                                       << R"(", "tls_listen": "off", )" << extra << R"(
      "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
      "queues": [{"name": "office"}]})";
    auto c = ChildProcess::spawn({.argv = {binary(), "-config", dir.file("c.json")}, .env = {},
                                  .outputFile = dir.file("err")});
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child = std::move(*c);
    for (int i = 0; i < 200; i++) {
      if (!exchange("127.0.0.1", port, "GET /api/site HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").empty()) return;
      if (!child.running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the server did not answer: " << err();
  }
  std::string err() const { return tp::test::readFileOrEmpty(dir.file("err")); }
  // The server's threads now (/proc/<pid>/status).
  int threads() const {
    std::ifstream f("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
  }
};

}  // namespace

TEST(SlowClients, AThousandSlowBodiesStarveNeitherTheApiNorThePrintQueues) {
  const std::string slow = tp::test::findProgram("slowhttptest");
  if (slow.empty()) GTEST_SKIP() << "slowhttptest is not installed";
  // A service starts with the usual 1,024 descriptors: the server raises
  // its own limit, or a thousand connections would exhaust it.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Site site(R"("max_connections_per_address": 5000,)");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(site.child.running()) << site.err();
  EXPECT_NE(site.err().find("msg=\"descriptor limit\" open_files=" + std::to_string(saved.rlim_max)),
            std::string::npos)
      << site.err();

  // Two slow-body attacks of 500 connections each, ten bytes every ten
  // seconds, on the sign-in API and on a print queue; bounded in time.
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port);
  std::vector<ChildProcess> attacks;
  for (const char* path : {"/api/login", "/ipp/print/office"}) {
    auto a = ChildProcess::spawn({.argv = {slow, "-B", "-c", "500", "-r", "200", "-i", "10", "-s", "8192", "-x",
                                           "10", "-l", "60", "-p", "3", "-u", base + path},
                                  .env = {},
                                  .outputFile = site.dir.file(std::string("attack") + (path[1] == 'a' ? "-api" : "-ipp"))});
    ASSERT_TRUE(a.ok()) << a.error().message();
    attacks.push_back(std::move(*a));
  }

  // While they hold their connections, a release screen and a computer
  // from another address ask what they always ask.
  tp::test::LoopbackAddress from;
  const std::string siteRequest = "GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string attrs = ippPost(site.port, ippRequest(0x000B, base + "/ipp/print/office"));
  std::this_thread::sleep_for(8s);  // the attacks are ramped up
  std::vector<double> ms;
  int failures = 0, maxThreads = 0;
  const auto end = Clock::now() + 40s;
  for (int i = 0; i < 400 && Clock::now() < end; i++) {
    auto t0 = Clock::now();
    std::string answer = exchange(from.str(), site.port, i % 2 ? attrs : siteRequest);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bool ok = i % 2 ? ippStatus(answer) == 0 : answer.rfind("HTTP/1.1 200", 0) == 0;
    if (!ok) failures++;
    maxThreads = std::max(maxThreads, site.threads());
    std::this_thread::sleep_for(50ms);
  }
  for (auto& a : attacks) EXPECT_TRUE(a.waitFor(60s).has_value()) << "the attack outlasted its time";
  attacks.clear();
  ASSERT_TRUE(site.child.running()) << site.err();

  ASSERT_GE(ms.size(), 100u);
  EXPECT_EQ(failures, 0);
  std::sort(ms.begin(), ms.end());
  double p50 = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
  std::cout << "[ slow clients ] " << ms.size() << " requests: p50 " << p50 << " ms, p99 " << p99
            << " ms, max " << ms.back() << " ms; server threads at most " << maxThreads << "\n";
  // A starved pool makes requests wait for the slow bodies' time-outs
  // (seconds); a machine busy with other work adds tens of milliseconds.
  EXPECT_LT(p50, 100.0);
  EXPECT_LT(p99, 1000.0);
  // The slow clients held connections, not workers.
  EXPECT_LT(maxThreads, 64);
}

TEST(SlowClients, APrintJobDeclaredTooLargeIsAnsweredInIppWithoutAJob) {
  Site site("");
  ASSERT_TRUE(site.child.running()) << site.err();
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(site.port) + "/ipp/print/office";
  // Only the IPP message is sent; the answer must not wait for the document.
  std::string answer = exchange("127.0.0.1", site.port,
                                ippPost(site.port, ippRequest(0x0002, uri, "anna"), std::to_string(600ll << 20)));
  EXPECT_EQ(ippStatus(answer), 0x0500) << answer;
  EXPECT_NE(answer.find("document larger than 512 MB"), std::string::npos) << answer;
  // No job was made: the first job the queue takes gets the first number.
  std::string doc = "%PDF-1.4\n%%EOF\n";
  answer = exchange("127.0.0.1", site.port, ippPost(site.port, ippRequest(0x0002, uri, "anna") + doc));
  ASSERT_EQ(ippStatus(answer), 0) << answer;
  std::string idAttr = std::string("\x21\x00\x06job-id\x00\x04\x00\x00\x00\x01", 15);
  EXPECT_NE(answer.find(idAttr), std::string::npos) << "the first job is job 1";
}
