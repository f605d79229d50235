// Sealed held documents through the real program: a job printed by
// ipptool is held sealed (its spool file holds no 64-byte run of the
// document), then released to ippeveprinter, which receives the document
// byte for byte; a document kept unsealed (written before sealing, or with
// it turned off) still prints; and a document whose key does not unwrap
// fails its job with a clear error, stays in the spool and leaves the
// server running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <unordered_set>

#include "../api/wire_client.h"
#include "auth/hashes.h"
#include "base/format.h"
#include "spool/seal.h"
#include "store/job_file.h"
#include "store/journal.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

const std::string kHashKey(64, '5');

class SealedSite : public ::testing::Test {
 protected:
  // A printer of its own for each test: a release waits while the
  // printer is busy with another test's job.
  void SetUp() override {
    if (std::string m = missingProgram({"ippeveprinter", "ipptool", "dbus-daemon"}); !m.empty())
      GTEST_SKIP() << m << " is not installed";
    IppEveOptions o;
    o.pageSeconds = 0.01;
    auto p = IppEvePrinter::start(dir_.file("printer"), o);
    ASSERT_TRUE(p.ok()) << p.error().message();
    printer_ = std::move(*p);
    auto free = freePort("127.0.0.1");
    ASSERT_TRUE(free.ok());
    port_ = *free;
  }
  void TearDown() override {
    stop();
    if (printer_) printer_->stop();
    if (HasFailure()) std::cerr << "server log:\n" << readFileOrEmpty(dir_.file("server.log")) << "\n";
  }

  // Starts the program on the site's folder, sealing new documents or not,
  // and waits until it answers.
  void start(bool seal = true) {
    const std::string key = hexDecode(kHashKey).value();
    writeFile(dir_.file("tarnwey-print.json"),
              fmt::format(R"({{"site": "Sealed", "listen": "127.0.0.1:{}", "tls_listen": "off", "hash_key": "{}",{}
  "logins": {{"pin": true}},
  "printers": [{{"id": "p1", "name": "Office", "uri": "{}"}}],
  "queues": [{{"name": "office", "mode": "hold"}}],
  "users": [{{"username": "anna", "name": "Anna Archer", "pin_hash": "{}"}}]}})",
                          port_, kHashKey, seal ? "" : R"( "spool_encryption": false,)", printer_->uri(),
                          hmacHex(key, "pin", "1234")));
    auto s = ChildProcess::spawn(
        {{std::getenv("TP_BINARY"), "-config", dir_.file("tarnwey-print.json")}, {}, dir_.file("server.log")});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(waitUntil([&] { return healthy(); }, 30s)) << "the server did not answer";
  }
  void stop() {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(15s), 0);
    }
  }
  bool healthy() {
    auto r = sendRaw(port_, buildRequest("GET", "/healthz", port_, {}, ""), "127.0.0.1", 2s);
    return r && r->status == 200;
  }

  // Prints a PDF of `pages` pages as anna with ipptool; returns its bytes
  // once the job is held.
  std::string print(const std::string& name, int pages) {
    const std::string pdf = makePdf(pages, name + " " + std::string(200, 'q'));
    writeFile(dir_.file(name), pdf);
    auto rc = runCommand({{"ipptool", "-t", "-T", "20", "-d", "owner=anna", "-d", "jobname=" + name, "-f",
                           dir_.file(name), fmt::format("ipp://127.0.0.1:{}/ipp/print/office", port_),
                           std::string(TP_DEFAULT_SOURCE_DIR) + "/tests/browser/print-held.test"},
                          {},
                          dir_.file("ipptool.log")},
                         60s);
    EXPECT_TRUE(rc.ok() && *rc == 0) << readFileOrEmpty(dir_.file("ipptool.log"));
    EXPECT_TRUE(waitUntil([&] { return job(name).state == "held"; }, 10s)) << "state " << job(name).state;
    return pdf;
  }

  // Signs anna in at the printer and releases all her jobs.
  void releaseAll() {
    auto login = sendRaw(port_, buildRequest("POST", "/api/login", port_, {{"Content-Type", "application/json"}},
                                             R"({"method":"pin","secret":"1234","printer":"p1"})"));
    ASSERT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
    const std::string token = login->body.substr(login->body.find("\"token\":\"") + 9, 48);
    auto released = sendRaw(port_, buildRequest("POST", "/api/release", port_,
                                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                                R"({"all":true})"),
                            "127.0.0.1", 60s);
    ASSERT_TRUE(released && released->status == 200) << (released ? released->body : "no answer");
  }

  // The job of that name as stored (an empty one when there is none).
  Job job(const std::string& name) {
    auto loaded = journalJobFile(dir_.file("spool"))->load();
    Job found;
    if (!loaded) return found;
    for (auto& [id, j] : loaded->jobs)
      if (j.name == name) {
        found = j;
        found.id = id;
      }
    return found;
  }
  std::string docOf(const Job& j) { return readFileOrEmpty(dir_.file(fmt::format("spool/docs/{:08d}.prn", j.id))); }

  // What the printer received for the job it was given last: the newest
  // file in its output folder, once one is there.
  std::string printed(size_t before) {
    std::string newest;
    waitUntil([&] { return files(printer_->outDir()).size() > before; }, 30s);
    std::filesystem::file_time_type at{};
    for (const auto& f : files(printer_->outDir())) {
      auto t = std::filesystem::last_write_time(f);
      if (newest.empty() || t > at) {
        newest = f;
        at = t;
      }
    }
    // Written by the printer as it arrives: read once it stops growing.
    std::string bytes;
    waitUntil([&] {
      std::string again = readFileOrEmpty(newest);
      bool same = !again.empty() && again == bytes;
      bytes = std::move(again);
      return same;
    }, 10s, 200ms);
    return bytes;
  }
  static std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind("job-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  TempDir dir_{"sealed"};
  std::unique_ptr<IppEvePrinter> printer_;
  uint16_t port_ = 0;
  ChildProcess server_;
};


// Whether any 64-byte run of doc appears in disk.
bool sharesRun(const std::string& doc, const std::string& disk) {
  constexpr size_t kRun = 64;
  std::unordered_set<std::string_view> runs;
  for (size_t i = 0; i + kRun <= disk.size(); i++) runs.insert(std::string_view(disk).substr(i, kRun));
  for (size_t i = 0; i + kRun <= doc.size(); i++)
    if (runs.count(std::string_view(doc).substr(i, kRun))) return true;
  return false;
}

TEST_F(SealedSite, AHeldDocumentIsSealedAndPrintsByteForByte) {
  start();
  const std::string pdf = print("Pay slips.pdf", 200);
  ASSERT_GT(pdf.size(), seal::kSegment);  // more than one segment
  const Job held = job("Pay slips.pdf");
  const std::string disk = docOf(held);
  EXPECT_TRUE(seal::looksSealed(disk));
  EXPECT_EQ(static_cast<int64_t>(disk.size()), seal::sealedSize(static_cast<int64_t>(pdf.size())));
  EXPECT_EQ(held.bytes, static_cast<int64_t>(disk.size()));  // the quota counts the disk's bytes
  EXPECT_EQ(held.pages, 200);  // counted from the clear bytes
  EXPECT_FALSE(sharesRun(pdf, disk));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("spool.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const size_t before = files(printer_->outDir()).size();
  releaseAll();
  EXPECT_EQ(printed(before), pdf);
}

TEST_F(SealedSite, ADocumentKeptUnsealedStillPrints) {
  // Written with sealing off, as every document was before sealing existed.
  start(false);
  const std::string pdf = print("Old contract.pdf", 3);
  EXPECT_EQ(docOf(job("Old contract.pdf")), pdf);
  stop();
  start(true);
  const size_t before = files(printer_->outDir()).size();
  releaseAll();
  EXPECT_EQ(printed(before), pdf);
}

TEST_F(SealedSite, AWrongKeyFailsTheJobAndKeepsTheDocument) {
  start();
  print("Medical letter.pdf", 2);
  stop();
  writeFile(dir_.file("spool.key"), std::string(64, 'e') + "\n");
  start();
  const Job held = job("Medical letter.pdf");
  const std::string sealed = docOf(held);
  releaseAll();
  ASSERT_TRUE(waitUntil([&] { return job("Medical letter.pdf").state == "failed"; }, 20s))
      << "state " << job("Medical letter.pdf").state;
  EXPECT_EQ(job("Medical letter.pdf").error,
            "the held document does not decrypt: its key does not unwrap (a different spool key)");
  EXPECT_EQ(docOf(held), sealed);  // kept for an administrator
  EXPECT_TRUE(healthy());
  auto metrics = sendRaw(port_, buildRequest("GET", "/metrics", port_, {}, ""));
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find("\ntarnwey_documents_undecryptable_total 1\n"), std::string::npos);
}

// The key lost while sealed documents wait: no new key over them.
TEST_F(SealedSite, AMissingKeyWithSealedDocumentsStopsTheStart) {
  start();
  print("Board minutes.pdf", 1);
  stop();
  ASSERT_EQ(::unlink(dir_.file("spool.key").c_str()), 0);
  auto s = ChildProcess::spawn(
      {{std::getenv("TP_BINARY"), "-config", dir_.file("tarnwey-print.json")}, {}, dir_.file("refused.log")});
  ASSERT_TRUE(s.ok());
  auto code = s->waitFor(30s);
  EXPECT_TRUE(code && *code != 0);
  const std::string log = readFileOrEmpty(dir_.file("refused.log"));
  EXPECT_NE(log.find("is missing and 1 held documents are sealed with it"), std::string::npos) << log;
  EXPECT_EQ(readFileOrEmpty(dir_.file("spool.key")), "");
}

}  // namespace
}  // namespace tp::test
