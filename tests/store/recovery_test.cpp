// What the store does when the disk refuses, and what opening it makes of
// what a crash or an operator left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "store/crc32c.h"
#include "store/disk_faults.h"
#include "store/job_json.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/failing_job_file.h"
#include "support/log_capture.h"

namespace tp {
namespace {

using testing::TempDir;

Job incoming(std::string owner = "anna") {
  Job j;
  j.queue = "hold";
  j.owner = std::move(owner);
  j.host = "127.0.0.1";
  j.name = "report.pdf";
  j.format = "application/pdf";
  j.state = std::string(jobstate::kIncoming);
  return j;
}

size_t linesWith(const std::vector<std::string>& lines, std::string_view part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// A create whose save fails must not leave the job behind: it would be
// listed, saved by a later change and its id given again after a restart.
// Its id is still never given again in the same run.
TEST(StoreFaultTest, FailedCreateLeavesNoJob) {
  for (bool atCommit : {false, true}) {
    SCOPED_TRACE(atCommit ? "commit fails" : "write fails");
    TempDir dir;
    auto faults = std::make_shared<test::SaveFaults>();
    faults->atCommit = atCommit;
    auto s = openStore(dir.path(), test::failingSaves(faults));
    ASSERT_TRUE(s);
    Store& store = **s;
    ASSERT_TRUE(store.create(incoming()).status);

    faults->failFromNow();
    auto failed = store.create(incoming("bob"));
    ASSERT_FALSE(failed.status);
    EXPECT_FALSE(store.get(2));
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.docFile(2), "");

    faults->heal();
    auto next = store.create(incoming("carl"));
    ASSERT_TRUE(next.status);
    EXPECT_EQ(next.job.id, 3);
    auto again = openStore(dir.path());
    ASSERT_TRUE(again);
    std::vector<int64_t> ids;
    for (const Job& j : (*again)->list()) ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<int64_t>{3, 1}));
  }
}

TEST(StoreFaultTest, DiskFaultsAreLoggedOncePerKindPerMinute) {
  using Clock = DiskFaults::Clock;
  Clock::time_point t{};
  DiskFaults faults([&] { return t; });
  test::LogCapture log;
  const Error full = Error::fromErrno(ENOSPC, "write jobs.json.tmp");
  const Error readOnly = Error::fromErrno(EROFS, "open docs/00000001.prn");
  const Error other = Error::fromErrno(EIO, "sync jobs.json.tmp");
  for (int i = 0; i < 50; i++) faults.report(full, true);
  faults.report(full, false);  // the same kind, from a document
  faults.report(readOnly, false);
  faults.report(other, true);
  faults.report(other, false);
  t += std::chrono::seconds(59);
  faults.report(full, true);
  t += std::chrono::seconds(2);
  faults.report(full, true);

  auto lines = log.take();
  EXPECT_EQ(linesWith(lines, "msg=\"spool disk full\""), 2u);
  EXPECT_EQ(linesWith(lines, "msg=\"spool not writable\""), 1u);
  EXPECT_EQ(linesWith(lines, "msg=\"job store not saved\" err=\"sync jobs.json.tmp: input/output error\""), 1u);
  EXPECT_EQ(linesWith(lines, "msg=\"document not stored\""), 1u);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(linesWith(lines, "err=\"write jobs.json.tmp: no space left on device\""), 2u);
}

// The store reports its own failed saves through the same limit.
TEST(StoreFaultTest, RefusedSavesLogOneLine) {
  TempDir dir;
  auto faults = std::make_shared<test::SaveFaults>();
  auto s = openStore(dir.path(), test::failingSaves(faults));
  ASSERT_TRUE(s);
  faults->failFromNow();
  test::LogCapture log;
  for (int i = 0; i < 20; i++) EXPECT_FALSE((*s)->create(incoming()).status);
  EXPECT_EQ(linesWith(log.take(), "msg=\"spool disk full\""), 1u);
}

TEST(StoreFaultTest, UnwritableSpoolIsLoggedAtOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "spool/docs", 0700));
  ASSERT_EQ(::chmod((dir / "spool").c_str(), 0500), 0);
  test::LogCapture log;
  auto s = openStore(dir / "spool");
  ::chmod((dir / "spool").c_str(), 0700);
  EXPECT_TRUE(s);
  EXPECT_TRUE(log.has("msg=\"spool not writable\""));
}

// jobs.json moved aside (it was damaged) must not cost the documents: they
// go to lost+found and new ids start above them. With records present, a
// document numbered at or above the next id belongs to a job that never
// reached the disk (nobody was told it was stored) and is deleted; one
// below it lost its record and is kept in lost+found.
TEST(StoreOpenTest, StrayDocumentsAreKeptOrDropped) {
  struct Case {
    const char* name;
    const char* jobsJson;  // nullptr: no jobs.json
    std::vector<std::string> docs;
    std::vector<std::string> lost;  // in lost+found afterwards
    std::vector<std::string> kept;  // still in docs
    int64_t nextId;
    const char* logged;
  };
  const Case cases[] = {
      {"no jobs.json", nullptr, {"00000003.prn", "00000017.prn"}, {"00000003.prn", "00000017.prn"}, {}, 18,
       "msg=\"documents without a job moved to lost+found\" count=2"},
      {"records present",
       R"({"next_id": 5, "jobs": [{"id": 1, "state": "held", "bytes": 1, "created": "2026-12-15T10:00:00Z"}]})",
       {"00000001.prn", "00000002.prn", "00000005.prn", "00000009.prn"},
       {"00000002.prn"},
       {"00000001.prn"},
       10,
       "msg=\"removed documents without a job\" count=2"},
      {"records and documents interleaved",
       R"({"next_id": 8, "jobs": [{"id": 1, "state": "held", "bytes": 1, "created": "2026-12-15T10:00:00Z"},
           {"id": 3, "state": "held", "bytes": 1, "created": "2026-12-15T10:00:00Z"},
           {"id": 6, "state": "held", "bytes": 1, "created": "2026-12-15T10:00:00Z"}]})",
       {"00000001.prn", "00000002.prn", "00000003.prn", "00000004.prn", "00000006.prn", "00000007.prn",
        "00000009.prn"},
       {"00000002.prn", "00000004.prn", "00000007.prn"},
       {"00000001.prn", "00000003.prn", "00000006.prn"},
       10,
       "msg=\"documents without a job moved to lost+found\" count=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(makeDirs(dir / "docs", 0700));
    if (c.jobsJson) testing::spit(dir / "jobs.json", c.jobsJson);
    for (const auto& d : c.docs) testing::spit(dir / ("docs/" + d), "x");
    test::LogCapture log;
    auto s = openStore(dir.path());
    ASSERT_TRUE(s);
    EXPECT_TRUE(log.has(c.logged));
    for (const auto& d : c.docs) {
      const bool lost = std::find(c.lost.begin(), c.lost.end(), d) != c.lost.end();
      const bool kept = std::find(c.kept.begin(), c.kept.end(), d) != c.kept.end();
      EXPECT_EQ(testing::exists(dir / ("lost+found/" + d)), lost) << d;
      EXPECT_EQ(testing::exists(dir / ("docs/" + d)), kept) << d;
    }
    EXPECT_EQ((*s)->create(incoming()).job.id, c.nextId);
  }
}

// A document's preview goes with it: when the document is dropped, and at
// opening when its job is gone (a preview is made again when asked).
TEST(StoreOpenTest, PreviewsGoWithTheirDocuments) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "docs", 0700));
  testing::spit(dir / "jobs.json", R"({"next_id": 5, "jobs": [
    {"id": 1, "state": "held", "bytes": 1, "created": "2026-12-15T10:00:00Z"},
    {"id": 3, "state": "held", "bytes": 1, "created": "2026-12-15T10:00:00Z"}]})");
  for (const char* f : {"00000001.prn", "00000001.png", "00000002.png", "00000003.prn", "00000003.png"})
    testing::spit(dir / (std::string("docs/") + f), "x");
  auto s = openStore(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(previewPathOf((*s)->docPath(1)), dir / "docs/00000001.png");
  EXPECT_TRUE(testing::exists(dir / "docs/00000001.png"));
  EXPECT_FALSE(testing::exists(dir / "docs/00000002.png"));
  (*s)->dropDoc(3);
  EXPECT_FALSE(testing::exists(dir / "docs/00000003.prn"));
  EXPECT_FALSE(testing::exists(dir / "docs/00000003.png"));
}

// A second stray document of the same number does not replace the first
// one in lost+found.
TEST(StoreOpenTest, LostAndFoundKeepsEarlierFinds) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "docs", 0700));
  ASSERT_TRUE(makeDirs(dir / "lost+found", 0700));
  testing::spit(dir / "lost+found/00000004.prn", "first");
  testing::spit(dir / "docs/00000004.prn", "second");
  ASSERT_TRUE(openStore(dir.path()));
  EXPECT_EQ(testing::slurp(dir / "lost+found/00000004.prn"), "first");
  EXPECT_EQ(testing::slurp(dir / "lost+found/00000004.prn.1"), "second");
}

// Held jobs must have their whole document; a restart mid-arrival leaves
// nothing worth keeping of an "incoming" job.
TEST(StoreOpenTest, HeldJobsWithoutTheirDocumentFail) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "docs", 0700));
  testing::spit(dir / "jobs.json", R"({"next_id": 5, "jobs": [
    {"id": 1, "state": "held", "bytes": 10, "created": "2026-12-15T10:00:00Z"},
    {"id": 2, "state": "held", "bytes": 10, "created": "2026-12-15T10:00:00Z"},
    {"id": 3, "state": "held", "bytes": 10, "created": "2026-12-15T10:00:00Z"},
    {"id": 4, "state": "incoming", "bytes": 0, "created": "2026-12-15T10:00:00Z"}]})");
  testing::spit(dir / "docs/00000001.prn", "0123456789");
  testing::spit(dir / "docs/00000002.prn", "0123");
  testing::spit(dir / "docs/00000004.prn", "partial");
  test::LogCapture log;
  auto opened = openStore(dir.path());
  ASSERT_TRUE(opened);
  Store& s = **opened;

  EXPECT_EQ(s.get(1)->state, "held");
  EXPECT_EQ(s.get(2)->state, "failed");
  EXPECT_EQ(s.get(2)->error, "the document on the server is incomplete (4 of 10 bytes)");
  EXPECT_EQ(s.get(3)->state, "failed");
  EXPECT_EQ(s.get(3)->error, "the document is no longer on the server");
  EXPECT_TRUE(s.get(3)->history.empty());
  EXPECT_EQ(s.get(4)->state, "cancelled");
  EXPECT_FALSE(testing::exists(dir / "docs/00000004.prn"));
  EXPECT_TRUE(log.has("msg=\"held job without its whole document\" job=2 bytes=10 found=4"));
  EXPECT_TRUE(log.has("msg=\"held job without its whole document\" job=3 bytes=10 found=0"));
}

// A journal record as the store writes it: length and CRC-32C of the
// payload (little-endian), then the kind byte and the JSON body.
std::string journalRecord(char kind, const std::string& body) {
  std::string payload = kind + body, out;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(static_cast<uint32_t>(payload.size()));
  put(crc32c(payload));
  return out + payload;
}

std::string heldRecord(int64_t id) {
  return R"({"id": )" + std::to_string(id) + R"(, "state": "held", "created": "2026-12-15T10:00:00Z"})";
}

// Replay: a record cut short at the end is a crash in the middle of an
// append and is dropped; a damaged record before the end stops the open;
// a journal written for another jobs.json is not replayed.
TEST(StoreOpenTest, JournalReplay) {
  const std::string snapshot = R"({"next_id": 2, "jobs": [)" + heldRecord(1) + "]}";
  const std::string header = journalRecord('S', R"({"bytes":)" + std::to_string(snapshot.size()) +
                                                   R"(,"crc32c":)" + std::to_string(crc32c(snapshot)) + "}");
  const std::string r2 = journalRecord('J', heldRecord(2)), r3 = journalRecord('J', heldRecord(3)),
                    gone1 = journalRecord('R', R"({"id":1})");
  std::string damaged = r2;
  damaged[12] ^= 0x20;
  struct Case {
    const char* name;
    std::string journal;
    std::vector<int64_t> ids;  // after the open; empty with error set
    std::string error;
  };
  const Case cases[] = {
      {"whole", header + r2 + gone1 + r3, {3, 2}, ""},
      {"last record cut short", header + r2 + r3.substr(0, r3.size() - 5), {2, 1}, ""},
      {"only part of a frame", header + r2 + r3.substr(0, 6), {2, 1}, ""},
      {"last record fails its check", header + r2 + r3.substr(0, r3.size() - 1) + "!", {2, 1}, ""},
      {"damaged before the end", header + damaged + r3, {},
       "jobs.journal: damaged record at offset " + std::to_string(header.size())},
      {"written for another snapshot", journalRecord('S', R"({"bytes":1,"crc32c":2})") + r2 + r3, {1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(makeDirs(dir / "docs", 0700));
    testing::spit(dir / "jobs.json", snapshot);
    testing::spit(dir / "jobs.journal", c.journal);
    for (int id = 1; id <= 3; id++) testing::spit(dir / ("docs/0000000" + std::to_string(id) + ".prn"), "");
    auto s = openStore(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    std::vector<int64_t> ids;
    for (const Job& j : (*s)->list()) ids.push_back(j.id);
    EXPECT_EQ(ids, c.ids);
    // The open wrote what it replayed into a fresh snapshot.
    auto data = jobjson::parseStore(testing::slurp(dir / "jobs.json"));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->jobs.size(), c.ids.size());
  }
}

}  // namespace
}  // namespace tp
