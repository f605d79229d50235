/*
 * Exercises the store through its public calls on real temporary spool folders: opening and
 * recovery, creating and updating jobs, writing documents, failed saves, byte totals and
 * concurrent callers. A typical test opens a store, changes jobs, then compares what the store
 * answers with what onDisk reads back from the snapshot and journal, or with what a second open
 * finds. Because opening checks held jobs against their documents, a test that expects "held"
 * after a reopen must first put a document of exactly `bytes` bytes in place. Failed saves come
 * from SaveFaults, switched on and off within a test.
 */
#include "store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "store/job_json.h"
#include "store_fixture.h"
#include "support/failing_job_file.h"

namespace tp {
namespace {

using namespace std::chrono;
using testing::TempDir;

// A failed open is recorded with ADD_FAILURE, which does not stop the test, and comes back as
// nullptr. Callers therefore check the pointer with ASSERT_TRUE before they use it where an open
// might fail.
std::unique_ptr<Store> mustOpen(const std::string& dir, Store::Options opts = {}) {
  auto s = openStore(dir, std::move(opts));
  if (!s) ADD_FAILURE() << "open: " << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Leaves id, created and copies alone so that create can fill them in. The state is incoming
// because that is where a new job starts; tests that need another state change it through update.
Job newJob(std::string owner = "anna") {
  Job j;
  j.queue = "hold";
  j.owner = std::move(owner);
  j.host = "127.0.0.1";
  j.name = "report.pdf";
  j.format = "application/pdf";
  j.state = std::string(jobstate::kIncoming);
  return j;
}

// Gives `total` bytes of 'x' in reads of at most `step`, then fails when
// `failAfter` is set.
class PatternReader : public Reader {
 public:
  PatternReader(size_t total, size_t step = 7, bool failAfter = false)
      : left_(total), step_(step), fail_(failAfter) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The end is tested before anything else, so the failure comes only after all bytes were
    // handed out, and keeps coming on further reads. Without failAfter the end is a successful
    // read of 0 bytes.
    if (left_ == 0) {
      if (fail_) return Error("connection reset");
      return size_t{0};
    }
    // The smallest of the three limits wins. With total 20, step 6 and a buffer of at least 6
    // bytes the reads give 6, 6, 6 and 2 bytes, and the fifth read reports the end or the error.
    size_t k = std::min({n, step_, left_});
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return k;
  }

 private:
  size_t left_, step_;
  bool fail_;
};

// The ids come out ascending whatever their order on disk, because onDisk returns a std::map. A
// spool that cannot be read gives an empty list, the same as one without jobs.
std::vector<int64_t> fileIds(const std::string& dir) {
  std::vector<int64_t> ids;
  for (const auto& [id, j] : testing::onDisk(dir)) ids.push_back(id);
  return ids;
}

TEST(StoreOpenTest, RecoversInterruptedJobsWithoutHistory) {
  TempDir dir;
  // next_id is lower than the stored id 9, the ids are out of order and id 4 appears twice, so
  // four entries make three jobs.
  testing::spit(dir / "jobs.json", R"({"next_id": 5, "jobs": [
    {"id": 2, "state": "sending", "created": "2026-12-15T10:00:00Z",
     "history": [{"at": "2026-12-15T10:00:00Z", "what": "released to P by anna"}]},
    {"id": 9, "state": "incoming", "created": "2026-12-15T10:00:00Z"},
    {"id": 4, "state": "held", "error": "kept", "created": "2026-12-15T10:00:00Z"},
    {"id": 4, "state": "sent", "created": "2026-12-15T10:00:00Z"}]})");
  auto s = mustOpen(dir.path());
  ASSERT_TRUE(s);

  auto j2 = s->get(2);
  ASSERT_TRUE(j2);
  EXPECT_EQ(j2->state, "failed");
  EXPECT_EQ(j2->error, "the server restarted while sending");
  // Still the one entry from the file: recovery sets the state and the error but adds no note of
  // its own.
  EXPECT_EQ(j2->history.size(), 1u);
  auto j9 = s->get(9);
  ASSERT_TRUE(j9);
  EXPECT_EQ(j9->state, "cancelled");
  EXPECT_EQ(j9->error, "the document never arrived completely");
  EXPECT_TRUE(j9->history.empty());
  // A later entry with the same id replaces the earlier one.
  EXPECT_EQ(s->get(4)->state, "sent");
  EXPECT_EQ(s->list().size(), 3u);

  // next_id 5 but job 9 stored: the next job is 10; the recovered states
  // reach the file with that save.
  auto r = s->create(newJob());
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.job.id, 10);
  auto again = mustOpen(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(2)->state, "failed");
  EXPECT_EQ(again->get(9)->state, "cancelled");
  // The second store read job 10 from the disk, so it goes on with 11 although the file first said
  // next_id 5.
  EXPECT_EQ(again->create(newJob()).job.id, 11);
}

TEST(StoreOpenTest, NextIdStartsAtOne) {
  for (const char* text : {"", "{}", R"({"next_id": 0})", R"({"next_id": -3, "jobs": null})"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    // Only a non-empty text is written, so the other case opens a folder without jobs.json. A
    // missing, zero or negative next_id and a null job list must all lead to id 1.
    if (*text) testing::spit(dir / "jobs.json", text);
    auto s = mustOpen(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->create(newJob()).job.id, 1);
  }
}

TEST(StoreOpenTest, MakesThePrivateDocsFolder) {
  TempDir dir;
  auto s = mustOpen(dir / "a/b/spool");
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::modeOf(dir / "a/b/spool/docs"), 0700u);
  // Opening a new spool makes its folders, parents included, but writes no snapshot while there is
  // nothing to store.
  EXPECT_FALSE(testing::exists(dir / "a/b/spool/jobs.json"));
}

TEST(StoreOpenTest, FailsWhenTheSpoolCannotBeUsed) {
  TempDir dir;
  testing::spit(dir / "file", "x");
  EXPECT_FALSE(openStore(dir / "file"));  // docs cannot be made inside a file

  ::mkdir((dir / "spool").c_str(), 0700);
  ::mkdir((dir / "spool/jobs.json").c_str(), 0700);  // unreadable as a file
  auto s = openStore(dir / "spool");
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the very start, so this tests the prefix "read " and
  // leaves the rest of the message open.
  EXPECT_EQ(s.error().message().rfind("read ", 0), 0u) << s.error().message();
}

// A save interrupted by a crash leaves jobs.json.tmp beside the last good
// jobs.json: opening ignores it and the next save replaces it.
TEST(StoreOpenTest, LeftOverTmpFileIsIgnored) {
  TempDir dir;
  {
    // The inner scope closes the first store before the left-over file is written. Otherwise the
    // snapshot it writes when it stops could replace that file before the second open sees it.
    auto s = mustOpen(dir.path());
    ASSERT_TRUE(s->create(newJob()).status);
  }
  // The text breaks off in the middle of a record, and its numbers are far from the real ones: had
  // next_id 99 been taken over, the create below would give 99 and not 2.
  testing::spit(dir / "jobs.json.tmp", "{\"next_id\": 99, \"jobs\": [{\"id\": 98, \"st");
  auto s = mustOpen(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->list().size(), 1u);
  auto r = s->create(newJob());
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.job.id, 2);
  EXPECT_EQ(fileIds(dir.path()), (std::vector<int64_t>{1, 2}));
  s.reset();  // the snapshot written at the stop replaces it
  EXPECT_FALSE(testing::exists(dir / "jobs.json.tmp"));
  EXPECT_EQ(fileIds(dir.path()), (std::vector<int64_t>{1, 2}));
}

// A document left without a job (a crash before its job was saved) would
// otherwise be appended to by the next job that gets its id.
TEST(StoreOpenTest, RemovesDocumentsWithoutAJob) {
  TempDir dir;
  {
    auto s = mustOpen(dir.path());
    ASSERT_TRUE(s->create(newJob()).status);
    ASSERT_TRUE(s->update(1, [](Job& j) {
                   j.state = std::string(jobstate::kHeld);
                   j.bytes = 4;
                   return okStatus();
                 }).status);
  }
  // Four characters, matching the bytes = 4 set above. A shorter file would make the open fail the
  // held job and log a second line, and the test expects exactly one.
  testing::spit(dir / "docs/00000001.prn", "kept");
  // Numbered at the next id: its job was never saved.
  testing::spit(dir / "docs/00000002.prn", "someone else's document");
  testing::spit(dir / "docs/notes.txt", "not ours");
  std::vector<std::string> logged;
  log::setSink([&](std::string_view line) { logged.emplace_back(line); });
  auto s = mustOpen(dir.path());
  // The sink is taken off before the first ASSERT, since an early return would leave it with a
  // reference to the destroyed `logged` vector.
  log::setSink(nullptr);
  ASSERT_TRUE(s);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("msg=\"removed documents without a job\" count=1"), std::string::npos) << logged[0];
  EXPECT_TRUE(testing::exists(dir / "docs/00000001.prn"));
  EXPECT_FALSE(testing::exists(dir / "docs/00000002.prn"));
  EXPECT_TRUE(testing::exists(dir / "docs/notes.txt"));

  // New ids start above every document number seen.
  auto r = s->create(newJob());
  // Document 2 was deleted at the open but its number still counts, so the id after job 1 is 3.
  ASSERT_EQ(r.job.id, 3);
  PatternReader doc(5);
  ASSERT_TRUE(s->writeDoc(3, doc, 100).status);
  EXPECT_EQ(testing::slurp(dir / "docs/00000003.prn"), "xxxxx");
}

TEST(StoreTest, CreateFillsIdTimeCopiesAndPath) {
  TempDir dir;
  // Declared before the store because the clock lambda captures it by reference: locals are
  // destroyed in reverse order, so the time outlives the store that reads it.
  const Time fixed = *parseTime("2026-12-15T10:00:00.25Z");
  auto s = mustOpen(dir.path(), {.now = [&] { return fixed; }});

  auto a = s->create(newJob());
  ASSERT_TRUE(a.status);
  EXPECT_EQ(a.job.id, 1);
  EXPECT_EQ(a.job.created, fixed);
  EXPECT_EQ(a.job.copies, 1);
  EXPECT_EQ(a.job.file, dir / "docs/00000001.prn");

  Job given = newJob();
  given.id = 77;  // ignored: the store gives ids
  given.copies = 3;
  given.created = *parseTime("2026-01-01T00:00:00Z");
  auto b = s->create(given);
  EXPECT_EQ(b.job.id, 2);
  EXPECT_EQ(b.job.copies, 3);
  // A creation time given by the caller wins over the store's clock; only an unset one is filled
  // in, as for the first job.
  EXPECT_EQ(b.job.created, given.created);
  EXPECT_EQ(s->get(2), b.job);
  EXPECT_EQ(s->docFile(2), dir / "docs/00000002.prn");
  EXPECT_EQ(s->docFile(3), "");
  EXPECT_FALSE(s->get(3));
}

TEST(StoreTest, DocPathPadsToEightDigits) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  // docPath works from the number alone, as no job has these ids, while docFile answers only for
  // jobs the store knows. Eight digits is a minimum width: 42 is padded with zeros and the nine
  // digits of 123456789 stay whole.
  EXPECT_EQ(s->docPath(42), dir / "docs/00000042.prn");
  EXPECT_EQ(s->docPath(12345678), dir / "docs/12345678.prn");
  EXPECT_EQ(s->docPath(123456789), dir / "docs/123456789.prn");
}

TEST(StoreTest, WriteDocLimits) {
  struct Case {
    int64_t limit;
    size_t bytes;
    bool ok;
    std::string error;
    size_t inFile;  // bytes copied into the file
  };
  // An oversized document is noticed by taking one byte more than the limit: with limit 10, both
  // 11 and 500 bytes leave 11 in the file. The message gives the limit in whole units of 1048576
  // bytes, so 10 shows as 0 MB and 3 * 1048576 as 3 MB. An empty document fits even a limit of 0.
  const Case cases[] = {
      {10, 10, true, "", 10},
      {10, 11, false, "document larger than 0 MB", 11},
      {10, 500, false, "document larger than 0 MB", 11},
      {0, 0, true, "", 0},
      {3 * 1048576, 3 * 1048576 + 5, false, "document larger than 3 MB", 3 * 1048576 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempDir dir;
    auto s = mustOpen(dir.path());
    int64_t id = s->create(newJob()).job.id;
    // The step of 65539 bytes does not divide 3 * 1048576, so reads of that size do not end
    // exactly on the limit and the cut has to fall inside one.
    PatternReader r(c.bytes, 64 * 1024 + 3);
    // Work overlapping the sync runs once a document that fits is whole.
    int beforeSync = 0;
    size_t sizeThen = 0;
    auto w = s->writeDoc(id, r, c.limit, [&] {
      beforeSync++;
      // Reading the file by its path in here shows that the whole document has already been handed
      // to the system at this point, with nothing left in a buffer of the writer.
      sizeThen = testing::slurp(s->docFile(id)).size();
    });
    EXPECT_EQ(beforeSync, c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(sizeThen, c.bytes);
    }
    EXPECT_EQ(bool(w.status), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.status.error().message(), c.error);
      EXPECT_TRUE(w.status.error().is(ErrorKind::Invalid));
    }
    EXPECT_EQ(w.written, static_cast<int64_t>(c.inFile));
    // A refused document is not removed by writeDoc: its bytes, the one past the limit included,
    // stay in the file until something drops it.
    EXPECT_EQ(testing::slurp(s->docFile(id)).size(), c.inFile);
    EXPECT_EQ(testing::modeOf(s->docFile(id)), 0600u);
  }
}

TEST(StoreTest, WriteDocAppendsAndReportsFailures) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  int64_t id = s->create(newJob()).job.id;
  StringReader first("part one;"), second("part two");
  // `written` counts the bytes of this call, not the size of the file: 9 and then 8, while the
  // file grows to 17.
  EXPECT_EQ(s->writeDoc(id, first, 100).written, 9);
  EXPECT_EQ(s->writeDoc(id, second, 100).written, 8);
  EXPECT_EQ(testing::slurp(s->docFile(id)), "part one;part two");

  PatternReader broken(20, 6, true);
  bool beforeSync = false;
  auto w = s->writeDoc(id, broken, 100, [&] { beforeSync = true; });
  EXPECT_FALSE(beforeSync);
  // The bytes that arrived before the reader failed are still written and counted, and the
  // reader's own error comes back unchanged.
  EXPECT_EQ(w.written, 20);
  ASSERT_FALSE(w.status);
  EXPECT_EQ(w.status.error().message(), "connection reset");

  StringReader any("x");
  auto missing = s->writeDoc(99, any, 100);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "job not found");
  EXPECT_TRUE(missing.status.error().is(ErrorKind::NotFound));
  // The unknown id is refused before any file is made, so no stray document is left for the next
  // open to find.
  EXPECT_FALSE(testing::exists(s->docPath(99)));

  s->dropDoc(id);
  EXPECT_FALSE(testing::exists(s->docFile(id)));
  s->dropDoc(id);  // already gone: ignored
  s->dropDoc(99);  // unknown job: nothing
}

TEST(StoreTest, UpdateSemantics) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  int64_t id = s->create(newJob()).job.id;
  testing::spit(s->docFile(id), "");  // a held job has its document

  auto missing = s->update(99, [](Job&) { return okStatus(); });
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "job not found");
  EXPECT_EQ(missing.job.id, 0);

  auto ok = s->update(id, [](Job& j) {
    j.state = std::string(jobstate::kHeld);
    j.pages = 4;
    return okStatus();
  });
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.job.state, "held");
  const std::map<int64_t, Job> saved = testing::onDisk(dir.path());
  EXPECT_EQ(saved.at(id).pages, 4);

  // A failing change: its error comes back with a copy showing what it did;
  // nothing is saved, but the change stays and goes out with the next save.
  auto failed = s->update(id, [](Job& j) {
    j.error = "half done";
    j.id = 555;  // the id cannot be changed
    return Status(Error("policy says no"));
  });
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "policy says no");
  EXPECT_EQ(failed.job.error, "half done");
  EXPECT_EQ(failed.job.id, id);
  EXPECT_EQ(s->get(id)->error, "half done");
  // Compares every stored job with the copy read before the failing change, so a save of any part
  // of it would show.
  EXPECT_EQ(testing::onDisk(dir.path()), saved);

  // Creating an unrelated job triggers the next save, and that save also carries the pending
  // change of the first job, as the reopened store shows.
  ASSERT_TRUE(s->create(newJob()).status);
  auto again = mustOpen(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(id)->error, "half done");
}

// When saving fails, create and update report it; an update's change
// stays in memory and the next good save writes it, while a job whose
// creation failed is gone.
TEST(StoreTest, FailedSaveKeepsChangesForTheNextSave) {
  TempDir dir;
  auto faults = std::make_shared<test::SaveFaults>();
  auto s = mustOpen(dir.path(), test::failingSaves(faults));
  int64_t id = s->create(newJob()).job.id;
  // The job's bytes stay 0, so an empty file is its whole document. Without the file the reopen
  // below would turn the held job into a failed one.
  testing::spit(s->docFile(id), "");
  faults->failFromNow();

  auto c = s->create(newJob("bob"));
  EXPECT_FALSE(c.status);
  // The id is used up although the job is gone, so the next successful create gets 3 and no id is
  // given twice.
  EXPECT_EQ(c.job.id, 2);
  EXPECT_FALSE(s->get(2));
  auto u = s->update(id, [](Job& j) {
    j.state = std::string(jobstate::kHeld);
    return okStatus();
  });
  EXPECT_FALSE(u.status);
  EXPECT_EQ(u.job.state, "held");
  EXPECT_EQ(fileIds(dir.path()), (std::vector<int64_t>{1}));

  faults->heal();
  auto next = s->create(newJob("bob"));
  ASSERT_TRUE(next.status);
  EXPECT_EQ(next.job.id, 3);
  auto again = mustOpen(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(id)->state, "held");
  EXPECT_FALSE(again->get(2));
  EXPECT_EQ(again->get(3)->owner, "bob");
}

TEST(StoreTest, ListIsNewestFirstAndTheFileOldestFirst) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  for (const char* owner : {"anna", "bob", "anna", "carl", "anna"}) ASSERT_TRUE(s->create(newJob(owner)).status);

  std::vector<int64_t> ids;
  for (const auto& j : s->list()) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 4, 3, 2, 1}));
  ids.clear();
  for (const auto& j : s->list([](const Job& j) { return j.owner == "anna"; })) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 3, 1}));
  EXPECT_EQ(fileIds(dir.path()), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A store large enough that replacing jobs.json hands the old file to the
// background release: every save still lands, and the store closes cleanly.
TEST(StoreTest, LargeStoreSavesAndReopens) {
  TempDir dir;
  std::map<int64_t, Job> jobs;
  const Time base = *parseTime("2026-12-15T10:00:00Z");
  for (int64_t id = 1; id <= 400; id++) {
    Job j = newJob("user" + std::to_string(id));
    j.id = id;
    j.created = base;
    // Forty entries fill a history to its limit. 400 jobs make 16,000 entries; their texts of 37
    // to 39 characters give about 0.6 million bytes, and the times and keys take the file past the
    // size checked below.
    for (int e = 0; e < 40; e++) j.note("released to Copier 2nd floor by user" + std::to_string(id), base);
    jobs.emplace(id, j);
  }
  {
    JsonWriter w(" ");
    jobjson::writeStore(w, jobs, 401);
    // Guards the premise of the test: with a snapshot of 1,048,576 bytes or less it stops here,
    // rather than passing without having handled a large file.
    ASSERT_GT(w.str().size(), size_t{1} << 20);
    testing::spit(dir / "jobs.json", w.str());
  }
  {
    auto s = mustOpen(dir.path());
    ASSERT_TRUE(s);
    for (int64_t id : {5, 200, 400}) {
      auto r = s->update(id, [](Job& j) {
        j.note("printed");
        return okStatus();
      });
      ASSERT_TRUE(r.status) << r.status.error().message();
    }
  }
  auto s = mustOpen(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->list().size(), 400u);
  for (int64_t id : {5, 200, 400}) EXPECT_EQ(s->get(id)->history.back().what, "printed");
  // The jobs were stored as incoming, so each open cancels or finds them cancelled, but recovery
  // adds no note. The last entry of an untouched job is therefore still the one from the loop
  // above.
  EXPECT_EQ(s->get(6)->history.back().what, "released to Copier 2nd floor by user6");
  EXPECT_FALSE(testing::exists(dir / "jobs.json.tmp"));
}

// A held job noted more often than its history holds keeps its last 40
// entries, in order and with their texts, in the journal's replay and
// after a clean stop and reopen alike.
TEST(StoreTest, FullHistoryKeepsEveryEntryThroughJournalAndReopen) {
  TempDir dir;
  // The single nanosecond makes the comparisons below fail if a time loses precision on its way to
  // the disk and back.
  const Time base = *parseTime("2026-12-15T10:00:00.000000001Z");
  auto s = mustOpen(dir.path());
  ASSERT_TRUE(s);
  const int64_t id = s->create(newJob()).job.id;
  PatternReader doc(10);
  ASSERT_TRUE(s->writeDoc(id, doc, 1 << 20).status);
  for (int i = 1; i <= 45; i++) {
    auto r = s->update(id, [&](Job& j) {
      if (i == 1) {
        // Must equal the ten bytes written above, or the reopen would find the document incomplete
        // and fail the job, and the final comparison with it.
        j.bytes = 10;
        (void)j.moveTo(jobstate::kHeld);
      }
      // Quotes, angle brackets and a non-ASCII dash have to survive the JSON escaping, and the
      // tail grows by three characters an entry, up to 135, so that entries differ in length as
      // well.
      j.note(fmt::format("entry {} \"moved\" to <Copier {}> \u2013 {}", i, i, std::string(i * 3, 'x')),
             base + milliseconds(i * 7));
      return okStatus();
    });
    ASSERT_TRUE(r.status) << r.status.error().message();
  }
  const Job want = *s->get(id);
  ASSERT_EQ(want.history.size(), kMaxHistory);
  // Of 45 entries the last 40 remain, so the first five are gone and the history begins with entry
  // 6.
  EXPECT_EQ(want.history.front().what.rfind("entry 6 ", 0), 0u);
  EXPECT_EQ(want.history.back().at, base + milliseconds(45 * 7));
  Job replayed = testing::onDisk(dir.path()).at(id);
  replayed.file = want.file;  // not stored
  EXPECT_EQ(replayed, want);
  // The old store is closed before the new one opens. In the assignment alone the right side would
  // run first, and the new store would read the spool before the old one had written its snapshot
  // at the stop.
  s.reset();
  s = mustOpen(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->get(id), want);
}

// The held bytes the store keeps match a walk over its jobs after every
// kind of change: new jobs, bytes and hosts changed, a job ending, a failed
// save taken back, the sweep, and a reopen.
TEST(StoreTest, HeldBytesFollowEveryChange) {
  TempDir dir;
  const Time t0 = *parseTime("2026-12-15T10:00:00Z");
  // Recounts from the jobs themselves, giving the expected value independently of the totals the
  // store keeps. Jobs in a final state add nothing, even when their record still has bytes.
  auto walk = [](Store& s, const std::string& host) {
    Store::HeldBytes want;
    s.forEach([&](const Job& j) {
      if (jobstate::isFinal(j.state)) return;
      want.total += j.bytes;
      if (j.host == host) want.host += j.bytes;
    });
    return want;
  };
  auto check = [&](Store& s, const char* step) {
    // All three hosts are compared after each step, also those without jobs, so bytes left behind
    // under a former host show up.
    for (const std::string host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      const Store::HeldBytes got = s.heldBytes(host), want = walk(s, host);
      EXPECT_EQ(got.total, want.total) << step;
      EXPECT_EQ(got.host, want.host) << step << " " << host;
    }
  };
  auto faults = std::make_shared<test::SaveFaults>();
  auto s = mustOpen(dir.path(), test::failingSaves(faults, {.now = [&] { return t0; }}));
  ASSERT_TRUE(s);
  auto setBytes = [&](int64_t id, int64_t bytes, const char* host, std::string_view state) {
    return s->update(id, [&](Job& j) {
      j.bytes = bytes;
      j.host = host;
      // Moves only when the state differs, so a step can change bytes or host alone.
      if (j.state != state) (void)j.moveTo(state);
      return okStatus();
    });
  };
  Job a = newJob(), b = newJob();
  a.host = "10.0.0.1";
  b.host = "10.0.0.2";
  const int64_t ida = s->create(a).job.id, idb = s->create(b).job.id;
  ASSERT_TRUE(setBytes(ida, 100, "10.0.0.1", jobstate::kHeld).status);
  ASSERT_TRUE(setBytes(idb, 50, "10.0.0.2", jobstate::kIncoming).status);
  check(*s, "bytes");
  // 100 of the held job plus 50 of the one still incoming: a job counts from the moment it has
  // bytes, not only once it is held.
  EXPECT_EQ(s->heldBytes("10.0.0.1").total, 150);
  ASSERT_TRUE(setBytes(ida, 70, "10.0.0.2", jobstate::kHeld).status);
  check(*s, "host changed");
  ASSERT_TRUE(setBytes(idb, 50, "10.0.0.2", jobstate::kCancelled).status);
  check(*s, "ended");
  EXPECT_EQ(s->heldBytes("10.0.0.2").host, 70);
  Job c = newJob();
  c.host = "10.0.0.3";
  // The bytes are set before the create, so they have to be taken out again when its save fails
  // and the job is removed.
  c.bytes = 30;
  faults->failFromNow();
  EXPECT_FALSE(s->create(c).status);
  faults->heal();
  check(*s, "failed create");
  EXPECT_EQ(s->heldBytes("10.0.0.3").host, 0);
  s.reset();
  s = mustOpen(dir.path(), {.now = [&] { return t0; }});
  ASSERT_TRUE(s);
  check(*s, "reopened");
  // No document was ever written for this job, so the reopen turns it from held to failed. Failed
  // is not a final state, and its 70 bytes still count.
  EXPECT_EQ(s->heldBytes("10.0.0.2").total, 70);
  // The fixed clock created the job at t0. Forty-eight hours later the limit of one hour has
  // passed and that of 1000 hours has not, and the job must no longer count.
  s->sweep(t0 + hours(48), hours(1), hours(1000));
  check(*s, "swept");
  EXPECT_EQ(s->heldBytes("10.0.0.2").total, 0);
}

// Saves are shared between concurrent callers; each caller's change must
// still be in jobs.json when its call returns.
TEST(StoreTest, ConcurrentCreatesAndUpdates) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  constexpr int kThreads = 4, kPerThread = 20;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed. The counter below is shared and therefore atomic.
  std::vector<std::vector<int64_t>> made(kThreads);
  std::atomic<int> notOnDisk{0};
  auto heldOnDisk = [&](int64_t id) {
    auto jobs = testing::onDisk(dir.path());
    auto it = jobs.find(id);
    return it != jobs.end() && it->second.state == "held";
  };
  {
    // std::jthread joins in its destructor, so the end of this scope waits for all threads before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          auto c = s->create(newJob("user" + std::to_string(t)));
          if (!c.status) continue;
          made[t].push_back(c.job.id);
          // Even an empty reader makes the document file, which a held job of 0 bytes needs to
          // stay held at the reopen below.
          StringReader none("");
          (void)s->writeDoc(c.job.id, none, 10);
          auto u = s->update(c.job.id, [](Job& j) {
            j.state = std::string(jobstate::kHeld);
            j.note("received");
            return okStatus();
          });
          if (u.status && !heldOnDisk(c.job.id)) notOnDisk++;
          (void)s->list();
        }
      });
    }
  }
  EXPECT_EQ(notOnDisk.load(), 0);
  std::set<int64_t> ids;
  for (const auto& m : made) ids.insert(m.begin(), m.end());
  // A set drops duplicates, so an id given twice, like a create that failed and was skipped, would
  // leave fewer than the 80 expected.
  EXPECT_EQ(ids.size(), size_t{kThreads * kPerThread});

  auto again = mustOpen(dir.path());
  ASSERT_TRUE(again);
  auto jobs = again->list();
  ASSERT_EQ(jobs.size(), size_t{kThreads * kPerThread});
  for (const auto& j : jobs) {
    EXPECT_TRUE(ids.count(j.id));
    EXPECT_EQ(j.state, "held");
    EXPECT_EQ(j.history.size(), 1u);
  }
}

}  // namespace
}  // namespace tp
