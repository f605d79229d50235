/*
 * Checks when a printer search may start, what its reports contain and how a failed report is
 * retried. Rig gives a Discoverer scripted hooks and keeps the JSON it tries to send. maybeRun
 * starts a search in the background, so the tests wait for idle() before they count posts, whereas
 * runOnce and post have finished when they return. In these tests a search makes two reports,
 * "installed" and then "full", so two posts stand for one search. The last two tests go further
 * out: one sends through a real PortalClient to FakePortal, the other runs the program itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/json_reader.h"
#include "discover/discoverer.h"
#include "support/fake_portal.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/portal_client.h"
#include "sync/portal_file.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tp {
namespace {

using namespace std::chrono_literals;

// A network with one raw printer at 10.0.0.5; nothing else answers.
class OnePrinter : public Prober {
 public:
  // The second half of the pair says whether anything answered; {} makes it false, so the raw port
  // is the one way to find this printer.
  std::pair<IppInfo, bool> IPP(std::stop_token, const std::string&) override { return {}; }
  bool Open(std::stop_token, const std::string& a, int port) override { return a == "10.0.0.5" && port == 9100; }
  std::pair<SnmpInfo, bool> SNMP(const std::string&) override { return {}; }
};

// A Discoverer with scripted hooks: what it posts is kept.
struct Rig {
  // The atomics are set by the test thread while a search may be reading them through the hooks on
  // its own thread. The plain field installed has no such guard: set it only while no search is
  // running.
  std::atomic<bool> paired{true};
  std::atomic<int64_t> ask{0};
  std::atomic<bool> networkSearch{true};
  std::atomic<int> targetCalls{0};
  std::atomic<int> failFirst{0};  // posts that fail before one succeeds
  std::atomic<bool> hold{false};  // posts wait while it is set (at most 10 s)
  std::mutex mu;
  std::vector<std::string> posted;
  // The same machine as the one OnePrinter answers for, but known through an lpd address and a
  // Windows queue, so that a full search has something to merge by IP.
  Result<std::vector<DiscoveredPrinter>> installed = std::vector<DiscoveredPrinter>{
      {.ip = "10.0.0.5", .uri = "lpd://10.0.0.5/", .name = "Hall", .make = "Ricoh", .model = "MP", .source = "windows",
       .windowsQueue = "Hall"}};
  // Declared last so that it is destroyed first: the hooks capture this and use the fields above.
  std::unique_ptr<Discoverer> d;

  Rig() {
    SearchSources s;
    s.installed = [this] { return installed; };
    s.targets = [this] {
      targetCalls++;
      return std::vector<std::string>{"10.0.0.4", "10.0.0.5", "10.0.0.6"};
    };
    s.prober = std::make_shared<OnePrinter>();
    Discoverer::Hooks h;
    h.paired = [this] { return paired.load(); };
    h.discoverNow = [this] { return ask.load(); };
    h.networkSearch = [this] { return networkSearch.load(); };
    h.post = [this](std::stop_token, Duration, const std::string& json) -> Status {
      // The wait comes before the lock, so posts() does not block while a report is held. 2000
      // turns of 5 ms give the limit of 10 s, after which the post goes on even if hold is still
      // set.
      for (int i = 0; hold && i < 2000; i++) std::this_thread::sleep_for(5ms);
      std::lock_guard lk(mu);
      // Kept before the failure is decided, so posts() counts attempts and not just the reports
      // that got through.
      posted.push_back(json);
      if (failFirst > 0) {
        failFirst--;
        return Error("the portal could not be reached: refused", ErrorKind::Offline);
      }
      return {};
    };
    Discoverer::Options o;
    // Shortens the waits between attempts; with the default waits a test with failing posts would
    // take minutes.
    o.attemptWait = 1ms;
    // A fixed clock, so that scanned_at can be compared as exact text.
    o.clock = [] { return *parseTime("2026-12-15T10:00:00Z"); };
    d = std::make_unique<Discoverer>(std::move(s), std::move(h), o);
  }
  std::vector<std::string> posts() {
    std::lock_guard lk(mu);
    return posted;
  }
  bool idle() { return !d->running(); }
};

TEST(Discoverer, WhenSearchesStart) {
  Rig r;
  const Time t0 = *parseTime("2026-12-15T10:00:00Z");
  // A refused call must not use up the first run: the next call, at the same t0 but paired, has to
  // start a search.
  r.paired = false;
  EXPECT_FALSE(r.d->maybeRun({}, t0)) << "not paired";
  r.paired = true;
  ASSERT_TRUE(r.d->maybeRun({}, t0)) << "never run yet";
  ASSERT_TRUE(test::waitUntil([&] { return r.idle(); }, 10s));
  EXPECT_EQ(r.posts().size(), 2u);
  EXPECT_FALSE(r.d->maybeRun({}, t0 + 1min)) << "the period has not passed";
  // Any value above the last one acted on is a new request. It starts a search after one minute,
  // well inside the ten-minute period.
  r.ask = 7;
  EXPECT_TRUE(r.d->maybeRun({}, t0 + 1min)) << "asked by the portal";
  ASSERT_TRUE(test::waitUntil([&] { return r.idle(); }, 10s));
  EXPECT_FALSE(r.d->maybeRun({}, t0 + 2min)) << "the same request does not start a second search";
  // The period counts from the search started at t0 + 1min, not from the first one, so t0 + 11min
  // is the earliest time for this.
  EXPECT_TRUE(r.d->maybeRun({}, t0 + 11min)) << "ten minutes after the last start";
  ASSERT_TRUE(test::waitUntil([&] { return r.idle(); }, 10s));
  // Both reasons to start are present here, a passed period and a new request, and the missing
  // pairing still outweighs them.
  r.paired = false;
  r.ask = 8;
  EXPECT_FALSE(r.d->maybeRun({}, t0 + 30min));
  // Three searches ran (the first, the requested one and the periodic one) with two reports each.
  EXPECT_EQ(r.posts().size(), 6u);
}

TEST(Discoverer, ARequestDuringASearchStartsTheNextOne) {
  Rig r;
  const Time t0 = *parseTime("2026-12-15T10:00:00Z");
  r.hold = true;  // the search stays in its first report
  ASSERT_TRUE(r.d->maybeRun({}, t0));
  r.ask = 3;
  EXPECT_FALSE(r.d->maybeRun({}, t0 + 5s)) << "one search at a time";
  r.hold = false;
  // Longer than the 10 s for which a held post can wait.
  ASSERT_TRUE(test::waitUntil([&] { return r.idle(); }, 20s));
  // Ten seconds after the last start the period cannot be the reason, so only request 3, turned
  // away above, can start this search.
  EXPECT_TRUE(r.d->maybeRun({}, t0 + 10s)) << "the request was kept";
  ASSERT_TRUE(test::waitUntil([&] { return r.idle(); }, 10s));
}

TEST(Discoverer, ASearchReportsInstalledThenMerged) {
  Rig r;
  test::LogCapture logs;
  r.d->runOnce({});
  auto p = r.posts();
  ASSERT_EQ(p.size(), 2u);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(p[0].rfind(R"({"scanned_at":"2026-12-15T10:00:00Z","phase":"installed","printers":[{"ip":"10.0.0.5",)", 0),
            0u)
      << p[0];
  auto full = json::parse(p[1]);
  ASSERT_TRUE(full.ok());
  const auto& printers = full->at("printers").as_array();
  ASSERT_EQ(printers.size(), 1u);
  // One entry comes out of two: the raw address found on the network replaces the lpd one, while
  // the make and the queue name come from the installed printer.
  EXPECT_EQ(printers[0].at("source").as_string(), "both");
  EXPECT_EQ(printers[0].at("uri").as_string(), "socket://10.0.0.5:9100");
  EXPECT_EQ(printers[0].at("windows_queue").as_string(), "Hall");
  EXPECT_EQ(printers[0].at("make").as_string(), "Ricoh");
  bool finished = false;
  for (const auto& l : logs.lines())
    finished |= l.find(R"(msg="printer search finished" installed_here=1 found_on_network=1 total=1)") != std::string::npos;
  EXPECT_TRUE(finished);
}

TEST(Discoverer, InstalledErrorsAndTheNetworkSearchSetting) {
  Rig r;
  test::LogCapture logs;
  r.installed = Error("cups: connection refused");
  r.networkSearch = false;
  r.d->runOnce({});
  // The targets hook is not even asked for addresses. The "full" report is still sent, so the
  // portal sees the search end.
  EXPECT_EQ(r.targetCalls.load(), 0) << "no address is probed with the network search off";
  auto p = r.posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(p[0].find(R"("phase":"installed","printers":[])"), std::string::npos);
  EXPECT_NE(p[1].find(R"("phase":"full","printers":[])"), std::string::npos);
  bool warned = false;
  for (const auto& l : logs.lines())
    warned |= l.find(R"(msg="could not list the printers installed on this computer" err="cups: connection refused")") !=
              std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(Discoverer, ReportAttemptsAndTheirWaits) {
  Rig r;
  test::LogCapture logs;
  r.failFirst = 2;
  EXPECT_TRUE(r.d->post({}, "full", {}).ok());
  // Two failures and the success that follows them.
  EXPECT_EQ(r.posts().size(), 3u);
  r.failFirst = 100;
  EXPECT_FALSE(r.d->post({}, "installed", {}).ok());
  // The 3 posts from before plus 5 attempts. failFirst is far above the number of attempts, so
  // none of them can succeed.
  EXPECT_EQ(r.posts().size(), 8u) << "five attempts, then dropped";
  size_t warnings = 0;
  for (const auto& l : logs.lines())
    warnings += l.find(R"(msg="printer list not sent to Tarnwey Print; retrying")") != std::string::npos;
  // Two from the first call and five from the second: each failed attempt logs one.
  EXPECT_EQ(warnings, 7u);

  // The stop signal ends the waits: the default waits are 20 s and more.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  // Default options on purpose, with a post that fails at once: the time spent is then the wait
  // between attempts, which the stop after 200 ms has to cut short.
  Discoverer d({}, {.post = [](std::stop_token, Duration, const std::string&) -> Status { return Error("refused"); }}, {});
  EXPECT_FALSE(d.post(stop.get_token(), "full", {}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// The report through the real portal client to the fake portal: gzip
// above 64 KiB, retried after the portal's refusal.
TEST(Discoverer, ReportsReachThePortal) {
  test::TempDir dir("discover-portal");
  test::FakePortal portal;
  ASSERT_TRUE(savePortal(dir.path(), {portal.url(), test::FakePortal::kSiteId, test::FakePortal::kToken}).ok());
  PortalClient client(dir.path(), {});
  std::vector<DiscoveredPrinter> many;
  for (int i = 1; i <= 400; i++)
    many.push_back({.ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), .uri = "socket://x:9100",
                    .name = std::string(150, 'n'), .source = "network"});
  Discoverer::Hooks h;
  h.post = [&](std::stop_token st, Duration limit, const std::string& json) {
    return client.postJSON(PortalCtx{st}.within(limit), "/api/print-server/discovered", json, true);
  };
  Discoverer::Options o;
  o.attemptWait = 1ms;
  Discoverer d({}, h, o);
  portal.setFault("discovered", test::FakePortal::Fault::ServerError);
  // Lifts the fault once two requests have been seen. More may be refused before that takes
  // effect, so the count below is a lower bound, and the last request is the one that was
  // accepted.
  std::jthread heal([&] {
    test::waitUntil([&] { return portal.requests("discovered").size() >= 2; }, 10s);
    portal.clearFaults();
  });
  ASSERT_TRUE(d.post({}, "full", many).ok());
  heal.join();
  auto reqs = portal.requests("discovered");
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().headers["content-encoding"], "gzip");
  auto body = json::parse(reqs.back().body);
  ASSERT_TRUE(body.ok()) << reqs.back().body.substr(0, 200);
  EXPECT_EQ(body->at("printers").as_array().size(), 400u);
  EXPECT_EQ(body->at("phase").as_string(), "full");
}

// Outside a namespace of its own a test runs the command only with the
// network search off: it lists the installed queues (here: the scheduler
// cannot be reached) and probes nothing.
TEST(DiscoverCommand, WithTheNetworkSearchOffOnlyTheQueuesAreListed) {
  test::TempDir d("discover-off");
  test::writeFile(d.file("c.json"), R"({"network_search": false})");
  // A port with no listener, so that the connection to CUPS is refused and the error text appears.
  auto closed = test::freePort();
  ASSERT_TRUE(closed.ok());
  auto rc = test::runCommand({{std::getenv("TP_BINARY"), "-config", d.file("c.json"), "discover"},
                              {{"CUPS_SERVER", "127.0.0.1:" + std::to_string(*closed)}},
                              d.file("out")},
                             30000ms);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(*rc, 0);
  std::string text = test::readFileOrEmpty(d.file("out"));
  EXPECT_EQ(text.rfind("Printers installed on this computer could not be listed: cups: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nThe network search is off (network_search); listing the printers installed on this computer "
                      "only.\n\nIP  MAKE  MODEL  COLOUR  2-SIDED  ADDRESS  SOURCE  QUEUE ON THIS COMPUTER\n\n0 machines "
                      "found.\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tp
