// The real binary takes a 512 MiB PDF of millions of empty pages: its page
// count must not cost the server more than a little memory (qpdf would need
// gigabytes for it; it runs in a helper process within a budget, and what
// it cannot count is scanned through a small buffer). And the helper is
// found beside the binary, and ends with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ipp/service.h"
#include "ipp_fixture.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tp;
using namespace tp::test;

namespace {

constexpr int64_t kDocSize = int64_t{512} << 20;

int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool sendAll(int s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Posts a Print-Job with the file as its document; the whole HTTP answer
// (empty when the connection failed or nothing came within the limit).
std::string printFile(int port, const std::string& path, std::chrono::seconds limit) {
  IppPtr req = newRequest(IPP_OP_PRINT_JOB);
  addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "anna");
  addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "application/pdf");
  auto wire = encodeIpp(req.get());
  if (!wire) return {};
  std::ifstream doc(path, std::ios::binary | std::ios::ate);
  const int64_t size = doc.tellg();
  doc.seekg(0);
  int s = connectTo(port);
  if (s < 0) return {};
  std::string answer;
  std::thread sender([&] {
    std::string head = "POST /ipp/print/office HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                       "Connection: close\r\nContent-Length: " +
                       std::to_string(static_cast<int64_t>(wire->size()) + size) + "\r\n\r\n";
    if (!sendAll(s, head + *wire)) return;
    std::vector<char> chunk(1 << 20);
    while (doc.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || doc.gcount() > 0) {
      if (!sendAll(s, std::string_view(chunk.data(), static_cast<size_t>(doc.gcount())))) return;
    }
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(s, SHUT_RDWR);
  sender.join();
  ::close(s);
  return answer;
}

// The IPP status of an HTTP answer carrying an IPP message; -1 when it has
// none.
int ippStatusOf(const std::string& http) {
  size_t body = http.find("\r\n\r\n");
  if (body == std::string::npos || http.size() < body + 8) return -1;
  auto msg = decode(http.substr(body + 4));
  return msg ? ippGetStatusCode(msg.get()) : -1;
}

// The real binary on a free loopback port, its log in dir/log.
Result<ChildProcess> startServer(const TempDir& dir, int port) {
  std::ofstream(dir.file("c.json")) << R"({"site": "Test", "listen": "127.0.0.1:)" << port
                                    << R"(", "tls_listen": "off",
    "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
    "queues": [{"name": "office"}]})";
  // AddressSanitizer's quarantine keeps up to 256 MiB of freed blocks
  // resident; without it the sanitised server's memory is its own.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  return ChildProcess::spawn({.argv = {std::getenv("TP_BINARY"), "-config", dir.file("c.json")},
                              .env = {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}},
                              .outputFile = dir.file("log")});
}

// Prints the file as soon as the server answers (up to ten seconds).
std::string printOnceUp(int port, const std::string& path) {
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); i++) {
    std::this_thread::sleep_for(100ms);
    answer = printFile(port, path, 60s);
  }
  return answer;
}

// The processes running `program` whose parent is `parent`.
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (ppid == parent && !ec && exe.filename() == program) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST(BigPdf, CountingDoesNotGrowTheServer) {
  ASSERT_TRUE(std::getenv("TP_BINARY"));
  TempDir dir("bigpdf");
  auto port = freePort();
  ASSERT_TRUE(port.ok());
  auto server = startServer(dir, *port);
  ASSERT_TRUE(server.ok()) << server.error().message();

  // A small PDF first: the server is up and every part of the path ran once.
  writeFile(dir.file("small.pdf"), makePdf(2));
  std::string first = printOnceUp(*port, dir.file("small.pdf"));
  ASSERT_EQ(ippStatusOf(first), 0) << first << readFileOrEmpty(dir.file("log"));

  ASSERT_TRUE(writeManyPagesPdf(dir.file("big.pdf"), 5'000'000, kDocSize));
  const long before = procStatusKiB(server->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  ASSERT_TRUE(resetPeakResident(server->pid()));

  std::string answer = printFile(*port, dir.file("big.pdf"), 600s);
  EXPECT_EQ(ippStatusOf(answer), 0) << answer.substr(0, 200);
  const long peak = procStatusKiB(server->pid(), "VmHWM");
  EXPECT_LE(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) / 1024 << " MiB";

  // Counted all the same: by the scan, qpdf having run out of its budget.
  std::string log = readFileOrEmpty(dir.file("log"));
  EXPECT_NE(log.find("bytes=" + std::to_string(kDocSize) + " pages=5000000"), std::string::npos) << log;
  server->stop();
}

// The real binary counts with its helper program beside it (pages in
// compressed object streams, which only qpdf finds) and ends the helper
// when it stops.
TEST(PageCountHelper, CountsAndEndsWithTheServer) {
  if (std::string m = missingProgram({"qpdf"}); !m.empty()) GTEST_SKIP() << m << " is not installed";
  ASSERT_TRUE(std::getenv("TP_BINARY"));
  TempDir dir("pagehelper");
  writeFile(dir.file("plain.pdf"), makePdf(3));
  auto rc = runCommand({.argv = {"qpdf", dir.file("plain.pdf"), "--object-streams=generate", dir.file("packed.pdf")},
                        .env = {},
                        .outputFile = ""},
                       60s);
  ASSERT_TRUE(rc.ok() && *rc == 0);
  auto port = freePort();
  ASSERT_TRUE(port.ok());
  auto server = startServer(dir, *port);
  ASSERT_TRUE(server.ok()) << server.error().message();

  std::string answer = printOnceUp(*port, dir.file("packed.pdf"));
  ASSERT_EQ(ippStatusOf(answer), 0) << answer << readFileOrEmpty(dir.file("log"));
  std::string log = readFileOrEmpty(dir.file("log"));
  EXPECT_NE(log.find(" pages=3"), std::string::npos) << log;
  EXPECT_EQ(log.find("pdf page count"), std::string::npos) << log;
  const std::vector<pid_t> helpers = childrenRunning(server->pid(), "tarnwey-pagecount");
  EXPECT_EQ(helpers.size(), 1u);

  EXPECT_EQ(server->stop(15s), 0) << "a clean stop";
  for (pid_t pid : helpers) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    EXPECT_TRUE(ec || exe.filename() != "tarnwey-pagecount") << pid << " still runs";
  }
}
