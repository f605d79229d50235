// The store killed (SIGKILL, no clean stop) at every step of a save and of
// a snapshot, and at random moments while eight clients print: after a
// restart every acknowledged job is there with its whole document, removed
// jobs stay removed, ids are never given twice, and jobs.json is always a
// whole snapshot.
//
// Each run is a child process (fork) that reports every acknowledged
// change through a pipe before the next one starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "store/job_json.h"
#include "store/journal.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tp {
namespace {

using testing::TempDir;

// What a child reports: a job held ('H'), cancelled ('C') or removed ('R').
struct Report {
  char kind;
  int64_t id;
};

std::string docFor(int64_t id) {
  std::string d;
  while (d.size() < 300) d += "document of job " + std::to_string(id) + ";";
  return d;
}

void report(int fd, char kind, int64_t id) {
  char buf[9];
  buf[0] = kind;
  std::memcpy(buf + 1, &id, 8);
  if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) ::_exit(4);
}

// A Print-Job as the IPP service stores it: taken in unsaved, its document
// written, then held with one saved change.
bool printOne(Store& s, int fd) {
  Job j;
  j.queue = "hold";
  j.owner = "anna";
  j.host = "127.0.0.1";
  j.name = "report.pdf";
  j.format = "application/pdf";
  j.state = std::string(jobstate::kIncoming);
  j.note("received from 127.0.0.1 as anna");
  const Job c = s.createUnsaved(j);
  const std::string doc = docFor(c.id);
  StringReader r(doc);
  if (!s.writeDoc(c.id, r, 1 << 20).status) return false;
  auto u = s.update(c.id, [&](Job& job) {
    job.bytes = static_cast<int64_t>(doc.size());
    job.state = std::string(jobstate::kHeld);
    return okStatus();
  });
  if (!u.status) return false;
  report(fd, 'H', c.id);
  return true;
}

Store::Options journalWith(JournalOptions jo) {
  Store::Options o;
  o.file = [jo](const std::string& dir) { return journalJobFile(dir, jo); };
  return o;
}

// Runs fn in a child process that reports to a pipe; returns the reports
// and the child's wait status. `killAfter`, when set, kills the child then.
std::pair<std::vector<Report>, int> inChild(const std::function<void(int fd)>& fn,
                                            std::optional<std::chrono::milliseconds> killAfter = std::nullopt) {
  int p[2];
  if (::pipe(p) != 0) return {{}, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    fn(p[1]);
    ::_exit(3);
  }
  ::close(p[1]);
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    ::kill(pid, SIGKILL);
  }
  std::vector<Report> out;
  char buf[9];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(p[0], buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof buf) {
      Report r{buf[0], 0};
      std::memcpy(&r.id, buf + 1, 8);
      out.push_back(r);
      have = 0;
    }
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, status};
}

// Opens the spool after a crash and checks it against what was
// acknowledged: jobs held with their whole document, jobs removed gone.
// `later(id)` says whether the job may also show a change made after its
// last acknowledged one (made durable just before the kill, not yet
// reported): then it may be cancelled or gone too.
void checkAfterCrash(const std::string& dir, const std::set<int64_t>& held, const std::set<int64_t>& removed,
                     const std::set<int64_t>& cancelled = {}, const std::function<bool(int64_t)>& later = nullptr) {
  // jobs.json, when there is one, is a whole snapshot.
  if (auto text = readFile(dir + "/jobs.json"); text) {
    auto data = jobjson::parseStore(*text);
    EXPECT_TRUE(data) << "jobs.json: " << data.error().message();
  }
  auto s = openStore(dir);
  ASSERT_TRUE(s) << s.error().message();
  for (int64_t id : held) {
    if (removed.count(id) || cancelled.count(id)) continue;
    auto j = (*s)->get(id);
    if (later && later(id) && (!j || j->state == "cancelled")) continue;
    ASSERT_TRUE(j) << "acknowledged job " << id << " lost";
    EXPECT_EQ(j->state, "held") << id;
    EXPECT_EQ(testing::slurp((*s)->docPath(id)), docFor(id)) << id;
  }
  for (int64_t id : removed) EXPECT_FALSE((*s)->get(id)) << "removed job " << id << " came back";
  for (int64_t id : cancelled) {
    auto j = (*s)->get(id);
    if (j) {
      EXPECT_EQ(j->state, "cancelled") << id;
    }
  }
  int64_t highest = held.empty() ? 0 : *held.rbegin();
  for (const Job& j : (*s)->list()) highest = std::max(highest, j.id);
  Job probe;
  probe.state = std::string(jobstate::kIncoming);
  auto c = (*s)->create(probe);
  ASSERT_TRUE(c.status);
  EXPECT_GT(c.job.id, highest) << "an id was given twice";
}

TEST(StoreCrashTest, KilledAtEveryStepOfASave) {
  const char* steps[] = {
      "append written",          "append synced",
      "snapshot chunk written",  "snapshot written",
      "snapshot synced",         "next journal written",
      "next journal synced",     "snapshot renamed",
      "folder synced after the snapshot", "journal renamed",
      "folder synced after the journal",
  };
  for (const char* step : steps) {
    // The first hit of a snapshot step is the first save of an empty
    // spool; the third is a background snapshot with saves going on.
    for (int hit : {1, 3}) {
      SCOPED_TRACE(std::string(step) + " #" + std::to_string(hit));
      TempDir dir;
      auto [reports, status] = inChild([&, step = std::string(step), hit](int fd) {
        auto hits = std::make_shared<std::atomic<int>>(0);
        JournalOptions jo;
        jo.snapshotGap = 2048;
        jo.step = [hits, step, hit](std::string_view s) {
          if (s == step && ++*hits == hit) ::kill(::getpid(), SIGKILL);
        };
        auto s = openStore(dir.path(), journalWith(jo));
        if (!s) ::_exit(2);
        for (int i = 0; i < 60; i++) {
          if (!printOne(**s, fd)) ::_exit(2);
          if (i % 4 == 3) {
            // A finished job forgotten by the sweep: a removal record.
            const int64_t gone = (*s)->list().front().id;
            if (!(*s)->update(gone, [](Job& j) {
                       j.state = std::string(jobstate::kCancelled);
                       return okStatus();
                     }).status)
              ::_exit(2);
            report(fd, 'C', gone);
            (*s)->dropDoc(gone);
            (void)(*s)->sweep(now() + std::chrono::hours(1), std::chrono::hours(1000), Duration(0));
            report(fd, 'R', gone);
          }
        }
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child was not killed at the step (wait status " << status << ")";
      std::set<int64_t> held, removed, cancelled;
      for (const Report& r : reports) (r.kind == 'H' ? held : r.kind == 'C' ? cancelled : removed).insert(r.id);
      // Every fourth job is cancelled and forgotten right after it is held
      // (ids are given in order from 1).
      checkAfterCrash(dir.path(), held, removed, cancelled, [](int64_t id) { return id % 4 == 0; });
    }
  }
}

TEST(StoreCrashTest, EightClientsKilledAtRandom) {
  TempDir dir;
  std::mt19937 random(20261215);
  std::set<int64_t> held;
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(random));
    auto [reports, status] = inChild(
        [&](int fd) {
          JournalOptions jo;
          jo.snapshotGap = 16 << 10;
          auto s = openStore(dir.path(), journalWith(jo));
          if (!s) ::_exit(2);
          std::vector<std::jthread> clients;
          for (int c = 0; c < 8; c++) {
            clients.emplace_back([&] {
              for (int i = 0; i < 2000; i++)
                if (!printOne(**s, fd)) ::_exit(2);
            });
          }
          clients.clear();
          ::_exit(3);
        },
        killAfter);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    for (const Report& r : reports) {
      EXPECT_TRUE(held.insert(r.id).second) << "id " << r.id << " acknowledged twice";
    }
    checkAfterCrash(dir.path(), held, {});
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tp
