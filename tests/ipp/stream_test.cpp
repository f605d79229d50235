// Documents streamed through the real listener into the spool. Whatever
// pieces a client sends a document in (under a declared length, or chunked
// in pieces of odd sizes), and wherever it ends against the store's
// write-back steps (8 MiB), the stored document is exactly the bytes sent;
// a client that stops in the middle leaves no held job and no document.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "live_site.h"
#include "site_config.h"
#include "store/store.h"
#include "support/loopback.h"
#include "support/wait.h"

using namespace tp;
using namespace tp::test;

namespace {

constexpr size_t kMiB = 1 << 20;

// Bytes that never repeat at a power of two, so a piece written twice, out
// of order or from a reused buffer shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string printJobMessage(const std::string& uri) {
  IppPtr r = newRequest(IPP_OP_PRINT_JOB);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", uri);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "anna");
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "application/octet-stream");
  auto wire = encodeIpp(r.get());
  EXPECT_TRUE(wire.ok());
  return wire.ok() ? *wire : std::string();
}

// Sends a Print-Job with `doc`: under a Content-Length when `pieces` is
// empty, else chunked in pieces of those sizes, taken in turn. Sends only
// the first `upTo` bytes of the document, then closes, when upTo is set.
void sendPrintJob(LoopbackClient& c, const std::string& uri, const std::string& doc, const std::vector<size_t>& pieces,
                  size_t upTo = std::string::npos) {
  const std::string msg = printJobMessage(uri);
  std::string head = "POST /ipp/print/office HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                     "Connection: close\r\n";
  const std::string_view sent = std::string_view(doc).substr(0, std::min(upTo, doc.size()));
  if (pieces.empty()) {
    ASSERT_TRUE(c.send(head + "Content-Length: " + std::to_string(msg.size() + doc.size()) + "\r\n\r\n" + msg));
    // In pieces of 1 MiB less a byte, so that reads end anywhere.
    for (size_t at = 0; at < sent.size(); at += kMiB - 1) ASSERT_TRUE(c.send(sent.substr(at, kMiB - 1)));
    return;
  }
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", msg.size());
  ASSERT_TRUE(c.send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + msg + "\r\n"));
  size_t at = 0;
  for (size_t k = 0; at < sent.size(); k++) {
    const size_t n = std::min(pieces[k % pieces.size()], doc.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    if (at + n > sent.size()) {  // stop inside this piece
      ASSERT_TRUE(c.send(std::string(size) + std::string(sent.substr(at))));
      return;
    }
    ASSERT_TRUE(c.send(std::string(size) + std::string(sent.substr(at, n)) + "\r\n"));
    at += n;
  }
  if (upTo >= doc.size()) {
    ASSERT_TRUE(c.send("0\r\n\r\n"));
  }
}

// The IPP answer in an HTTP answer that ends with the connection.
IppPtr ippAnswerOf(const std::string& wire) {
  const size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  return decode(wire.substr(end + 4));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(DocumentStream, ArrivesByteIdenticalHoweverItIsCut) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<size_t> pieces;  // chunked in these sizes; empty: a declared length
  };
  const Case cases[] = {
      {"declared, two write-back steps exactly", 16 * kMiB, {}},
      {"declared, a byte short of one step", 8 * kMiB - 1, {}},
      {"declared, a byte past two steps", 16 * kMiB + 1, {}},
      {"declared, shorter than one long read", 700 * 1024 + 3, {}},
      {"chunked, odd pieces", 9 * kMiB + 4097, {1, 4093, 65537, kMiB + 3, 7, 300001}},
      {"chunked, pieces that end on the steps", 16 * kMiB, {8 * kMiB}},
  };
  LiveSite live(kSiteJSON);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = pattern(c.size);
    LoopbackClient client(live.plainAddr());
    sendPrintJob(client, live.ippUri("office"), doc, c.pieces);
    IppPtr answer = ippAnswerOf(client.readToEnd());
    ASSERT_TRUE(answer);
    ASSERT_EQ(ippGetStatusCode(answer.get()), IPP_STATUS_OK);
    const int64_t id = attrInt(answer.get(), "job-id", IPP_TAG_JOB);
    auto job = live.site().store().get(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, "held");
    EXPECT_EQ(job->bytes, static_cast<int64_t>(c.size));
    EXPECT_TRUE(slurp(job->file) == doc) << "the stored document differs from the bytes sent";
  }
}

TEST(DocumentStream, AClientThatStopsMidwayLeavesNoJobAndNoDocument) {
  struct Case {
    const char* what;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"declared length", {}},
      {"chunked", {65537}},
  };
  LiveSite live(kSiteJSON);
  Store& store = live.site().store();
  const std::string doc = pattern(12 * kMiB);
  size_t cancelled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      LoopbackClient client(live.plainAddr());
      sendPrintJob(client, live.ippUri("office"), doc, c.pieces, 9 * kMiB + 5);
    }
    // The job goes "incoming" as the document starts, and is cancelled
    // when the body breaks.
    cancelled++;
    EXPECT_TRUE(waitUntil(
        [&] {
          size_t n = 0;
          store.forEach([&](const Job& j) { n += j.state == "cancelled"; });
          return n == cancelled;
        },
        std::chrono::seconds(30)));
  }
  for (const Job& j : store.list()) EXPECT_EQ(j.state, "cancelled") << "job " << j.id;
  EXPECT_EQ(store.list().size(), std::size(cases));
  // The document goes just after the job is cancelled.
  EXPECT_TRUE(waitUntil([&] { return filesIn(store.dir() + "/docs").empty(); }, std::chrono::seconds(10)))
      << "no document is left behind";
}
