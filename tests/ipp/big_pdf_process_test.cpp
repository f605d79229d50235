// The real binary takes a 512 MiB PDF of millions of empty pages: its page
// count must not cost the server more than a little memory (qpdf would need
// gigabytes for it; it runs in a child process within a budget, and what it
// cannot count is scanned through a small buffer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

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

// Writes a PDF of `pages` empty pages, padded after its end to exactly
// kDocSize bytes. A second or two: everything goes through one buffer.
void writeManyPagesPdf(const std::string& path, int pages) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  ASSERT_TRUE(f);
  std::string buf;
  int64_t pos = 0;
  auto flush = [&] {
    std::fwrite(buf.data(), 1, buf.size(), f.get());
    pos += static_cast<int64_t>(buf.size());
    buf.clear();
  };
  auto put = [&](std::string_view s) {
    buf.append(s);
    if (buf.size() > (1 << 20)) flush();
  };
  auto num = [&](int64_t n) {
    char d[24];
    auto r = std::to_chars(d, d + sizeof d, n);
    put(std::string_view(d, static_cast<size_t>(r.ptr - d)));
  };
  auto at = [&] { return pos + static_cast<int64_t>(buf.size()); };
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(pages) + 2);
  put("%PDF-1.4\n");
  offsets.push_back(at());
  put("1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n");
  offsets.push_back(at());
  put("2 0 obj<</Type/Pages/Count ");
  num(pages);
  put("/Kids[");
  for (int i = 0; i < pages; i++) {
    num(3 + i);
    put(" 0 R ");
  }
  put("]>>endobj\n");
  for (int i = 0; i < pages; i++) {
    offsets.push_back(at());
    num(3 + i);
    put(" 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n");
  }
  const int64_t xref = at();
  put("xref\n0 ");
  num(static_cast<int64_t>(offsets.size()) + 1);
  put("\n0000000000 65535 f \n");
  for (int64_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(off));
    put(line);
  }
  put("trailer<</Size ");
  num(static_cast<int64_t>(offsets.size()) + 1);
  put("/Root 1 0 R>>\nstartxref\n");
  num(xref);
  put("\n%%EOF\n");
  ASSERT_LE(at(), kDocSize) << "too many pages for the size";
  put(std::string(static_cast<size_t>(kDocSize - at()), '\n'));
  flush();
}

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

}  // namespace

TEST(BigPdf, CountingDoesNotGrowTheServer) {
  const char* binary = std::getenv("TP_BINARY");
  ASSERT_TRUE(binary);
  TempDir dir("bigpdf");
  auto port = freePort();
  ASSERT_TRUE(port.ok());
  std::ofstream(dir.file("c.json")) << R"({"site": "Test", "listen": "127.0.0.1:)" << *port
                                    << R"(", "tls_listen": "off",
    "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
    "queues": [{"name": "office"}]})";
  // AddressSanitizer's quarantine keeps up to 256 MiB of freed blocks
  // resident; without it the sanitised server's memory is its own.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  auto server = ChildProcess::spawn({.argv = {binary, "-config", dir.file("c.json")},
                                     .env = {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}},
                                     .outputFile = dir.file("log")});
  ASSERT_TRUE(server.ok()) << server.error().message();

  // A small PDF first: the server is up and every part of the path ran once.
  writeFile(dir.file("small.pdf"), makePdf(2));
  std::string first;
  for (int i = 0; i < 100 && first.empty(); i++) {
    std::this_thread::sleep_for(100ms);
    first = printFile(*port, dir.file("small.pdf"), 60s);
  }
  ASSERT_EQ(ippStatusOf(first), 0) << first << readFileOrEmpty(dir.file("log"));

  ASSERT_NO_FATAL_FAILURE(writeManyPagesPdf(dir.file("big.pdf"), 5'000'000));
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
