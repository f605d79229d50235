// The processes that count PDF pages across documents: what they count,
// and how the pool replaces a process that goes over its budget, dies, or
// has served its share, and ends them at stop.
#include "ipp/pdf_counter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ipp/pages.h"
#include "pagecount/protocol.h"
#include "support/log_capture.h"
#include "support/pdf.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace tp;
using namespace tp::test;

namespace {

// This program's page counts (countPages included) use the counting program
// built with it: the shared pool looks beside the running program, which is
// a test here.
class UseBuiltCounter : public ::testing::Environment {
 public:
  void SetUp() override { PdfCounterPool::shared().setProgram(TP_PAGECOUNT_PROGRAM); }
};
[[maybe_unused]] ::testing::Environment* const kUseBuiltCounter =
    ::testing::AddGlobalTestEnvironment(new UseBuiltCounter);

PdfCounterPool::Options options() {
  PdfCounterPool::Options o;
  o.program = TP_PAGECOUNT_PROGRAM;
  return o;
}

void run(std::vector<std::string> argv) {
  auto rc = runCommand({.argv = argv, .env = {}, .outputFile = ""}, std::chrono::seconds(60));
  ASSERT_TRUE(rc.ok()) << argv[0] << ": " << rc.error().message();
  ASSERT_EQ(*rc, 0) << argv[0] << " failed";
}

// Whether the process has ended (a zombie not yet reaped by its parent, or
// gone).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// PDFs the tests share: made once, with qpdf's own program.
class PdfCounterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("pdfcount");
    writeFile(file("plain.pdf"), makePdf(3));
    writeFile(file("one.pdf"), makePdf(1));
    if (!missingProgram({"qpdf"}).empty()) return;
    run({"qpdf", file("plain.pdf"), "--object-streams=generate", file("packed.pdf")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (std::string m = missingProgram({"qpdf"}); !m.empty()) GTEST_SKIP() << m << " is not installed";
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  // 200,000 pages: many seconds of qpdf's processor time, over the budgets
  // of the tests that use it. Written by the first that does.
  static std::string manyPages() {
    const std::string path = file("many.pdf");
    if (::access(path.c_str(), F_OK) != 0) {
      EXPECT_TRUE(writeManyPagesPdf(path, 200000));
    }
    return path;
  }

  static TempDir* dir_;
};
TempDir* PdfCounterTest::dir_ = nullptr;

}  // namespace

TEST(PageCountProtocol, Answers) {
  using pagecount::Outcome;
  struct Case {
    std::string text;
    bool ok;
    Outcome outcome;
    int pages;
  } cases[] = {
      {"clean 3 10", true, Outcome::Clean, 3},
      {"warnings 0 0", true, Outcome::Warnings, 0},
      {"failed 0 12345", true, Outcome::Failed, 0},
      {"clean -1 0", false, {}, 0},
      {"clean +1 0", false, {}, 0},
      {"clean 3", false, {}, 0},
      {"clean 3 4 5", false, {}, 0},
      {"clean 99999999999 0", false, {}, 0},
      {"Clean 3 0", false, {}, 0},
      {"ready", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto a = pagecount::parseAnswer(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->outcome, c.outcome) << c.text;
    EXPECT_EQ(a->pages, c.pages) << c.text;
    EXPECT_EQ(pagecount::parseAnswer(pagecount::formatAnswer(*a))->pages, a->pages) << c.text;
  }
}

// One process counts document after document.
TEST_F(PdfCounterTest, CountsInOneProcess) {
  PdfCounterPool pool(options());
  writeFile(file("text.pdf"), "%PDF-1.4 nothing else");
  // A page tree whose root claims fewer pages than it holds: the pages are
  // counted, not the claim.
  std::string claims = makePdf(3);
  claims.replace(claims.find("/Count 3"), 8, "/Count 1");
  writeFile(file("claims-one.pdf"), claims);
  struct Case {
    const char* name;
    std::optional<int> pages;
  } cases[] = {
      {"plain.pdf", 3}, {"packed.pdf", 3}, {"text.pdf", std::nullopt}, {"claims-one.pdf", 3}, {"one.pdf", 1},
  };
  for (const auto& c : cases) {
    auto n = pool.count(file(c.name));
    ASSERT_EQ(n.has_value(), c.pages.has_value()) << c.name;
    if (!n) continue;
    EXPECT_EQ(n->pages, *c.pages) << c.name;
    EXPECT_TRUE(n->clean) << c.name;
  }
  EXPECT_EQ(pool.started(), 1);
  EXPECT_EQ(pool.pids().size(), 1u);
  EXPECT_FALSE(pool.count(file("absent.pdf")));
}

// Damaged and encrypted PDFs, through the whole count: what qpdf reads
// (with warnings: then the larger of its count and the scan's), else the
// byte scan.
TEST_F(PdfCounterTest, DamagedAndEncrypted) {
  std::string damaged = makePdf(3);
  damaged.replace(damaged.rfind("startxref"), 9, "startxxxx");
  writeFile(file("damaged.pdf"), damaged);
  run({"qpdf", "--encrypt", "", "owner", "256", "--", file("packed.pdf"), file("owner-only.pdf")});
  run({"qpdf", "--encrypt", "secret", "owner", "256", "--", file("plain.pdf"), file("locked.pdf")});
  run({"qpdf", "--encrypt", "secret", "owner", "256", "--", "--object-streams=generate", file("plain.pdf"),
       file("locked-packed.pdf")});
  struct Case {
    const char* name;
    int pages;
  } cases[] = {
      {"damaged.pdf", 3},        // qpdf rebuilds the cross-reference table, with warnings
      {"owner-only.pdf", 3},     // opens without a password: qpdf counts what the scan cannot see
      {"locked.pdf", 3},         // needs a password: the page objects are found by the scan
      {"locked-packed.pdf", 0},  // needs a password, pages in object streams: nothing to count
  };
  for (const auto& c : cases) EXPECT_EQ(countPages(file(c.name), "application/pdf"), c.pages) << c.name;
  auto damagedCount = PdfCounterPool::shared().count(file("damaged.pdf"));
  ASSERT_TRUE(damagedCount);
  EXPECT_FALSE(damagedCount->clean);
}

// A document over its wall time or processor budget ends its process; the
// next document is counted by a fresh one.
TEST_F(PdfCounterTest, OverBudgetIsReplaced) {
  struct Case {
    const char* what;
    std::chrono::milliseconds wall;
    std::chrono::seconds cpu;
    const char* logged;
  } cases[] = {
      {"wall time", 300ms, 10s, "over its time"},
      {"processor time", 120000ms, 1s, "over its processor budget"},
  };
  for (const auto& c : cases) {
    PdfCounterPool::Options o = options();
    o.documentWall = c.wall;
    o.documentCpu = c.cpu;
    PdfCounterPool pool(o);
    ASSERT_EQ(pool.count(file("one.pdf"))->pages, 1) << c.what;
    const pid_t first = pool.pids().at(0);
    LogCapture log;
    EXPECT_FALSE(pool.count(manyPages())) << c.what;
    EXPECT_TRUE(pool.pids().empty()) << c.what;
    bool said = false;
    for (const std::string& line : log.lines()) said = said || line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(said) << c.what;
    auto next = pool.count(file("packed.pdf"));
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->pages, 3) << c.what;
    EXPECT_EQ(pool.started(), 2) << c.what;
    EXPECT_NE(pool.pids().at(0), first) << c.what;
  }
}

// A counting process killed from outside while idle is replaced, and the
// document that finds it gone is counted all the same.
TEST_F(PdfCounterTest, KilledProcessIsReplaced) {
  PdfCounterPool pool(options());
  ASSERT_TRUE(pool.count(file("plain.pdf")));
  const pid_t pid = pool.pids().at(0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return ended(pid); }, 10s));
  auto n = pool.count(file("packed.pdf"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->pages, 3);
  EXPECT_EQ(pool.started(), 2);
  EXPECT_NE(pool.pids().at(0), pid);
}

// A process is replaced after its share of documents or of processor time.
TEST_F(PdfCounterTest, ReplacedAfterItsShare) {
  struct Case {
    const char* what;
    int documents;
    std::chrono::seconds cpu;
    int counts, started;
  } cases[] = {
      {"documents", 3, 120s, 7, 3},
      {"processor time", 1000, 0s, 3, 3},
  };
  for (const auto& c : cases) {
    PdfCounterPool::Options o = options();
    o.processes = 1;
    o.documentsPerProcess = c.documents;
    o.processCpu = c.cpu;
    PdfCounterPool pool(o);
    for (int i = 0; i < c.counts; i++) ASSERT_EQ(pool.count(file("packed.pdf"))->pages, 3) << c.what;
    EXPECT_EQ(pool.started(), c.started) << c.what;
  }
}

// Eight threads at once share the two processes and each get their own
// document's count.
TEST_F(PdfCounterTest, ParallelCounts) {
  run({"qpdf", "--empty", "--pages", file("plain.pdf"), file("plain.pdf"), "--", "--object-streams=generate",
       file("six.pdf")});
  PdfCounterPool pool(options());
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        const bool six = (t + i) % 2 == 0;
        auto n = pool.count(file(six ? "six.pdf" : "one.pdf"));
        if (!n || n->pages != (six ? 6 : 1)) wrong++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(pool.started(), 2);
}

// A count in two steps holds its slot until its answer is read; a start
// that finds no free slot does not wait for one (its count runs when its
// answer is asked for); one dropped unread gives the slot back, and its
// answer is not the next count's.
TEST_F(PdfCounterTest, CountInTwoSteps) {
  PdfCounterPool::Options o = options();
  o.processes = 1;
  o.documentWall = 5s;
  PdfCounterPool pool(o);
  UniqueFd plain(::open(file("plain.pdf").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd one(::open(file("one.pdf").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(plain.valid() && one.valid());

  PdfCounterPool::Pending first = pool.start(plain.get(), "plain.pdf");
  const auto began = std::chrono::steady_clock::now();
  PdfCounterPool::Pending second = pool.start(one.get(), "one.pdf");
  one.close();  // the pending count holds its own
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  auto n = first.result();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->pages, 3);
  EXPECT_FALSE(first.result());  // once only
  n = second.result();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->pages, 1);

  { PdfCounterPool::Pending dropped = pool.start(plain.get(), "plain.pdf"); }
  n = pool.count(file("one.pdf"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->pages, 1);
  EXPECT_EQ(pool.started(), 1);
  // countPages in its two steps gives what it gives in one.
  PageCount count(file("plain.pdf"), "application/pdf");
  count.start();
  EXPECT_EQ(count.finish(), 3);
}

// The caller's stop signal, or the pool's stop(), ends a count that is
// running: at once, not at the end of its wall time.
TEST_F(PdfCounterTest, StopEndsRunningCount) {
  const std::string many = manyPages();
  for (bool byPool : {false, true}) {
    PdfCounterPool::Options o = options();
    o.documentWall = 120s;
    o.documentCpu = 100s;
    PdfCounterPool pool(o);
    ASSERT_TRUE(pool.count(file("one.pdf")));
    const pid_t pid = pool.pids().at(0);
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::optional<PdfCount> result{PdfCount{}};
    std::jthread counting([&] {
      result = pool.count(many, stop.get_token());
      done = true;
    });
    std::this_thread::sleep_for(200ms);  // the document is being read
    if (byPool) pool.stop();
    else stop.request_stop();
    // Well before the document could have been read to its end.
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 20s)) << byPool;
    counting.join();
    EXPECT_FALSE(result) << byPool;
    EXPECT_TRUE(pool.pids().empty()) << byPool;
    EXPECT_NE(::kill(pid, 0), 0) << byPool << ": the process is reaped";
  }
}

// A counting program that is missing, or cannot start, is said once; every
// count then fails at once (the caller scans).
TEST_F(PdfCounterTest, UnusableProgramIsSaidOnce) {
  TempDir dir("nocount");
  writeFile(dir.file("broken"), "#!/bin/sh\nexit 127\n");
  ::chmod(dir.file("broken").c_str(), 0755);
  for (std::string program : {dir.file("absent"), dir.file("broken"), std::string()}) {
    PdfCounterPool::Options o = options();
    o.program = program;
    PdfCounterPool pool(o);
    LogCapture log;
    for (int i = 0; i < 3; i++) EXPECT_FALSE(pool.count(file("plain.pdf"))) << program;
    EXPECT_EQ(log.lines().size(), 1u) << program;
    EXPECT_LE(pool.started(), 1) << program;
    EXPECT_TRUE(pool.pids().empty()) << program;
  }
}
