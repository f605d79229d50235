// The real binary killed (SIGKILL, no clean stop) at random moments while
// eight clients print to it, round after round on the same spool: after
// each restart every job the server acknowledged is held with its whole
// document (held sealed: read back with the site's spool key), no job appears twice, ids are never given twice, and the jobs
// the server holds beyond the acknowledged ones are at most the ones in
// flight when it died (one per client).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipp_fixture.h"
#include "spool/document.h"
#include "spool/key.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tp;
using namespace tp::test;

namespace {

constexpr int kClients = 8;
constexpr int kRounds = 50;

// The document a client sends for a seed: its length and bytes follow from
// the seed alone, so a stored document is checked without keeping a copy.
std::string documentFor(uint32_t seed) {
  std::minstd_rand gen(seed);
  std::string doc(1000 + gen() % 30000, '\0');
  for (char& c : doc) c = static_cast<char>('a' + gen() % 26);
  return doc;
}

// One request over a fresh loopback connection (Connection: close), every
// read and write bounded to 10 s; the IPP answer, or null when the
// connection failed or broke before a whole answer (the server died).
IppPtr exchange(int port, const std::string& path, ipp_t* request, const std::string& document = "") {
  auto wire = encodeIpp(request);
  if (!wire) return {};
  LoopbackClient client("127.0.0.1:" + std::to_string(port), 10);
  const std::string out = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n" +
                          "Connection: close\r\nContent-Length: " + std::to_string(wire->size() + document.size()) +
                          "\r\n\r\n" + *wire + document;
  const std::string answer = client.send(out) ? client.readToEnd() : std::string();
  // A whole answer: its head, and a body of the length the head declares.
  size_t body = answer.find("\r\n\r\n");
  size_t len = answer.find("Content-Length: ");
  if (body == std::string::npos || len == std::string::npos || len > body) return {};
  if (answer.size() - body - 4 != std::stoul(answer.substr(len + 16))) return {};
  return decode(answer.substr(body + 4));
}

IppPtr printRequest(int seed) {
  IppPtr r = newRequest(IPP_OP_PRINT_JOB, seed % 1000 + 1);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "anna");
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", "doc-" + std::to_string(seed));
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "application/octet-stream");
  return r;
}

class Site {
 public:
  Site() : dir_("ippcrash") {
    auto port = freePort();
    EXPECT_TRUE(port.ok());
    port_ = port.ok() ? *port : 0;
    std::ofstream(dir_.file("c.json")) << R"({"site": "Test", "listen": "127.0.0.1:)" << port_
                                       << R"(", "tls_listen": "off",
      "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
      "queues": [{"name": "office"}]})";
  }

  int port() const { return port_; }
  std::string docPath(int64_t id) const {
    char name[32];
    std::snprintf(name, sizeof name, "%08lld.prn", static_cast<long long>(id));
    return dir_.file("spool/docs/") + name;
  }

  // A document as its clear bytes (it is held sealed), read with the
  // site's spool key; an error's text when it cannot be read.
  std::string document(int64_t id) const {
    auto doc = openDocument(docPath(id), key());
    if (!doc) return doc.error().message();
    auto all = readAll(**doc, size_t{1} << 30);
    return all ? *all : all.error().message();
  }
  // Its clear size from the file's, or -1 when it is gone or does not open.
  int64_t documentSize(int64_t id) const {
    auto doc = openDocument(docPath(id), key());
    return doc ? (*doc)->size() : -1;
  }
  std::optional<SpoolKey> key() const {
    auto k = loadSpoolKey(dir_.path(), dir_.file("spool"), "");
    if (!k) return std::nullopt;
    return k->key;
  }

  // Starts the binary on the site's spool and waits (up to 30 s) until it
  // answers IPP; false when it does not.
  bool start() {
    const char* binary = std::getenv("TP_BINARY");
    if (!binary) return false;
    auto c = ChildProcess::spawn({.argv = {binary, "-config", dir_.file("c.json")}, .env = {},
                                  .outputFile = dir_.file("log")});
    if (!c.ok()) return false;
    server_ = std::move(*c);
    for (int i = 0; i < 1500; i++) {
      if (heldJobs()) return true;
      if (!server_.running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void kill() {
    ::kill(server_.pid(), SIGKILL);
    server_.waitFor(10s);
  }
  void stop() { server_.stop(); }
  std::string log() const { return readFileOrEmpty(dir_.file("log")); }

  // The held jobs of the queue by id (with how often each id is listed),
  // from Get-Jobs; none when the server does not answer.
  std::optional<std::map<int64_t, int>> heldJobs() const {
    IppPtr r = newRequest(IPP_OP_GET_JOBS);
    addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", "job-id");
    IppPtr a = exchange(port_, "/ipp/print/office", r.get());
    if (!a || ippGetStatusCode(a.get()) != IPP_STATUS_OK) return std::nullopt;
    std::map<int64_t, int> held;
    for (ipp_attribute_t* at = ippFirstAttribute(a.get()); at; at = ippNextAttribute(a.get())) {
      if (ippGetName(at) && std::string(ippGetName(at)) == "job-id") held[ippGetInteger(at, 0)]++;
    }
    return held;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess server_;
};

}  // namespace

TEST(IntakeCrash, EightClientsPrintingWhileTheServerIsKilledAtRandom) {
  Site site;
  std::mt19937 gen(20261216);
  std::map<int64_t, uint32_t> acked;  // every acknowledged job: its document's seed
  std::mutex mu;
  std::atomic<uint32_t> nextSeed{1};
  int64_t maxBeforeRound = 0;

  for (int round = 0; round < kRounds; round++) {
    ASSERT_TRUE(site.start()) << "round " << round << ": the server did not come back\n" << site.log();

    // What survived the last kill: every acknowledged job held, once, with
    // its whole document (read whole when acknowledged since the last
    // check; its size after that); at most one unacknowledged job per
    // client of each kill.
    auto held = site.heldJobs();
    ASSERT_TRUE(held);
    for (auto [id, seed] : acked) {
      ASSERT_EQ(held->count(id), 1u) << "round " << round << ": acknowledged job " << id << " is not held";
      ASSERT_EQ((*held)[id], 1) << "job " << id << " listed twice";
      if (id > maxBeforeRound) {
        ASSERT_EQ(site.document(id), documentFor(seed)) << "job " << id << "'s document";
      } else {
        ASSERT_EQ(site.documentSize(id), static_cast<int64_t>(documentFor(seed).size()))
            << "job " << id << "'s document";
      }
    }
    ASSERT_LE(held->size(), acked.size() + static_cast<size_t>(kClients * round));
    for (auto [id, n] : *held) maxBeforeRound = std::max(maxBeforeRound, id);

    // Eight clients print until the server dies under them.
    std::atomic<bool> dead{false};
    std::atomic<int> answered{0};
    std::vector<int64_t> reused;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
      clients.emplace_back([&] {
        for (int i = 0; i < 1000 && !dead; i++) {
          uint32_t seed = nextSeed++;
          IppPtr a = exchange(site.port(), "/ipp/print/office", printRequest(static_cast<int>(seed)).get(),
                              documentFor(seed));
          if (!a) return;  // the server is gone
          if (ippGetStatusCode(a.get()) != IPP_STATUS_OK) continue;
          int64_t id = attrInt(a.get(), "job-id");
          answered++;
          std::lock_guard lock(mu);
          // An id given before this round (acknowledged or not) given again.
          if (id <= maxBeforeRound || !acked.emplace(id, seed).second) reused.push_back(id);
        }
      });
    }
    // The kill comes at a random moment once the clients are under way.
    for (int i = 0; i < 500 && answered == 0; i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 250));
    site.kill();
    dead = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(reused.empty()) << "round " << round << ": id " << reused.front() << " given twice";
  }
  EXPECT_GT(acked.size(), static_cast<size_t>(kRounds)) << "too few jobs were acknowledged to test anything";
  ASSERT_TRUE(site.start());
  auto held = site.heldJobs();
  ASSERT_TRUE(held);
  for (auto [id, seed] : acked) EXPECT_EQ(held->count(id), 1u) << id;
  site.stop();
}
