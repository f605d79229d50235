// The poller's rules, driven by a scripted probe and a clock of the
// test's own: fallback to a TCP check, freshness, Refresh, logging on
// change, the concurrent pass and the stop signal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "status/poller.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tp {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Stands in for the network. Answers come from the maps below, each question is noted in order in
// asked, and a host in held blocks its SNMP check until release() or a stop. Checks run on several
// threads at once, so the methods work under mu.
class ScriptedProbe : public StatusProbe {
 public:
  std::optional<SnmpReading> snmpGet(std::stop_token st, const std::string& host,
                                     const std::string& community) override {
    std::unique_lock lk(mu);
    // Noted before any wait, so a blocked check already shows as asked.
    asked.push_back("snmp " + host + " " + community);
    if (held.count(host)) {
      waiting++;
      // The wait gives up mu, so other hosts' checks go on meanwhile. It returns on release or on
      // a stop request, which is why the stop is tested again afterwards.
      cv.wait(lk, st, [&] { return released; });
      waiting--;
      if (st.stop_requested()) return std::nullopt;
    }
    auto it = snmp.find(host);
    // A host with no entry and a host set to nullopt both count as a silent agent.
    return it == snmp.end() ? std::nullopt : it->second;
  }
  // Does not block, so the stop token is unused. The limit is written into the note, which lets
  // tests check the 2s the poller passes.
  bool tcpOpen(std::stop_token, const std::string& host, uint16_t port, Duration limit) override {
    std::lock_guard lk(mu);
    // Host and port are joined without brackets, even for IPv6: fe80::9 on port 631 becomes
    // "fe80::9:631". Entries in open must be written the same way.
    std::string target = host + ":" + std::to_string(port);
    asked.push_back("tcp " + target + " " + formatDuration(limit));
    return open.count(target) > 0;
  }

  void set(const std::string& host, std::optional<SnmpReading> r) {
    std::lock_guard lk(mu);
    snmp[host] = std::move(r);
  }
  void release() {
    std::lock_guard lk(mu);
    // Stays set for the rest of the test, so later checks of a held host no longer wait.
    released = true;
    cv.notify_all();
  }
  // Hands over the questions and empties the list, so the next call shows just what was asked
  // since.
  std::vector<std::string> takeAsked() {
    std::lock_guard lk(mu);
    return std::exchange(asked, {});
  }

  // Public because tests lock it themselves when they watch waiting or asked while a pass runs.
  std::mutex mu;
  // The _any kind is needed: std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv;
  std::map<std::string, std::optional<SnmpReading>> snmp;
  std::set<std::string> open;
  std::set<std::string> held;  // hosts whose SNMP check waits for release()
  bool released = false;
  int waiting = 0;
  std::vector<std::string> asked;
};

SnmpReading reading(long device, long printer, std::optional<std::string> bits) {
  return SnmpReading{device, printer, std::move(bits)};
}

// An empty snmpHost leaves the poller to take the host from the URI.
PrinterCfg printer(const std::string& id, const std::string& uri, const std::string& snmpHost = "") {
  PrinterCfg p;
  p.id = id;
  p.uri = uri;
  p.snmpHost = snmpHost;
  p.community = "public";
  return p;
}

// Captures the log for the test's lifetime.
// The line without its time: "level=INFO msg=... printer=..."
std::string withoutTime(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Gives each test a configuration, a scripted probe, a clock that moves only through advance(),
// and a stop signal. The poller's callbacks point back into the fixture, so a poller must not
// outlive its test.
class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    cfg = std::make_shared<Config>();
    clock = *parseTime("2026-12-15T10:00:00Z");
  }
  std::unique_ptr<SNMPPoller> makePoller(int parallel = 4, Duration every = 15s) {
    SNMPPoller::Options o;
    o.every = every;
    o.parallel = parallel;
    o.probe = probe;
    // Called from the poller's threads while the test may be moving the clock, hence the lock.
    o.now = [this] {
      std::lock_guard lk(clockMu);
      return clock;
    };
    // The poller asks for the configuration through this callback, so printers changed between
    // passes are seen without making a new poller.
    return std::make_unique<SNMPPoller>([this] { return ConfigPtr(cfg); }, o);
  }
  void advance(Duration d) {
    std::lock_guard lk(clockMu);
    clock += d;
  }
  Time at() {
    std::lock_guard lk(clockMu);
    return clock;
  }

  std::shared_ptr<Config> cfg;
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::mutex clockMu;
  Time clock;
  // A stop cannot be taken back, so a test that requests it gets no more results from this token.
  std::stop_source stop;
};

// Covers the choice between the two checks. An SNMP answer settles the state without a TCP check,
// even when it carries no values. Silence leads to the port in the printer's URI, or the scheme's
// own: 631 for ipp and ipps, 80 for http, 443 for https, 9100 for socket. An open port gives
// unknown, a closed one offline.
TEST_F(PollerTest, OneCheckFallsBackToTheTCPPortWhenSNMPIsSilent) {
  struct Case {
    const char* name;
    PrinterCfg cfg;
    std::optional<SnmpReading> snmp;
    std::set<std::string> open;
    // Each row expects the present time: a check that learned nothing is still stamped as done.
    PrinterStatus want;  // checked: true = now, else zero
    // The order counts: SNMP first, then TCP if it was needed. A URI that does not parse leaves no
    // port to try, so that row has no TCP question.
    std::vector<std::string> asked;
  };
  const Time now = at();
  const std::vector<Case> cases = {
      {"answer decoded", printer("a", "ipp://10.0.0.1/ipp/print", "10.0.0.1"), reading(2, 3, std::string(2, '\0')),
       {}, {"ready", {}, now}, {"snmp 10.0.0.1 public"}},
      {"answer with no values is unknown, no TCP check", printer("a", "ipp://10.0.0.1/ipp/print", "10.0.0.1"),
       reading(0, 0, std::nullopt), {}, {"unknown", {}, now}, {"snmp 10.0.0.1 public"}},
      {"an empty error string counts as an answer", printer("a", "ipp://10.0.0.1/ipp/print", "10.0.0.1"),
       reading(0, 0, ""), {}, {"ready", {}, now}, {"snmp 10.0.0.1 public"}},
      {"device down only", printer("a", "ipp://10.0.0.1/ipp/print", "10.0.0.1"), reading(5, 0, std::nullopt), {},
       {"fault", {"needs-attention"}, now}, {"snmp 10.0.0.1 public"}},
      {"silent agent, print port open", printer("a", "socket://10.0.0.2:9100", "10.0.0.2"), std::nullopt,
       {"10.0.0.2:9100"}, {"unknown", {}, now}, {"snmp 10.0.0.2 public", "tcp 10.0.0.2:9100 2s"}},
      {"silent agent, print port closed", printer("a", "ipp://10.0.0.3/ipp/print", "10.0.0.3"), std::nullopt, {},
       {"offline", {"offline"}, now}, {"snmp 10.0.0.3 public", "tcp 10.0.0.3:631 2s"}},
      {"ipps port", printer("a", "ipps://h/ipp/print", "h"), std::nullopt, {}, {"offline", {"offline"}, now},
       {"snmp h public", "tcp h:631 2s"}},
      {"http port", printer("a", "http://h/ipp", "h"), std::nullopt, {}, {"offline", {"offline"}, now},
       {"snmp h public", "tcp h:80 2s"}},
      {"https port", printer("a", "https://h/ipp", "h"), std::nullopt, {}, {"offline", {"offline"}, now},
       {"snmp h public", "tcp h:443 2s"}},
      {"socket port", printer("a", "socket://h", "h"), std::nullopt, {}, {"offline", {"offline"}, now},
       {"snmp h public", "tcp h:9100 2s"}},
      {"port of the PrinterURI", printer("a", "ipp://h:8631/ipp/print", "h"), std::nullopt, {"h:8631"},
       {"unknown", {}, now}, {"snmp h public", "tcp h:8631 2s"}},
      {"IPv6 host", printer("a", "ipp://[fe80::9]/ipp/print", "fe80::9"), std::nullopt, {"fe80::9:631"},
       {"unknown", {}, now}, {"snmp fe80::9 public", "tcp fe80::9:631 2s"}},
      {"agent on another host than the PrinterURI", printer("a", "socket://10.0.0.4", "10.0.0.40"), std::nullopt, {},
       {"offline", {"offline"}, now}, {"snmp 10.0.0.40 public", "tcp 10.0.0.4:9100 2s"}},
      {"no SNMP host: the PrinterURI's host", printer("a", "socket://10.0.0.5"), reading(2, 4, std::nullopt), {},
       {"busy", {}, now}, {"snmp 10.0.0.5 public"}},
      {"URI that does not parse", printer("a", "not a uri", "10.0.0.6"), std::nullopt, {}, {"unknown", {}, now},
       {"snmp 10.0.0.6 public"}},
  };
  // One poller serves all rows, since pollOne is given the printer directly and the configured
  // list stays empty.
  auto poller = makePoller();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe->snmp.clear();
    probe->set(c.cfg.snmpHost.empty() ? "10.0.0.5" : c.cfg.snmpHost, c.snmp);
    probe->open = c.open;
    EXPECT_EQ(poller->pollOne(stop.get_token(), c.cfg), c.want);
    EXPECT_EQ(probe->takeAsked(), c.asked);
  }
  PrinterCfg other = printer("b", "socket://10.0.0.7", "10.0.0.7");
  other.community = "s3cret";
  poller->pollOne(stop.get_token(), other);
  // This host has no scripted answer, so a TCP question follows. Just the first is compared, to
  // show that the printer's own community is used.
  EXPECT_EQ(probe->takeAsked().at(0), "snmp 10.0.0.7 s3cret");
}

TEST_F(PollerTest, FirstPassLogsEveryPrinterThenOnlyChanges) {
  cfg->printers = {printer("front", "socket://10.0.1.1", "10.0.1.1"), printer("back", "socket://10.0.1.2", "10.0.1.2"),
                   printer("gone", "socket://10.0.1.3", "10.0.1.3")};
  // The third printer gets neither a reading nor an open port, so it comes out offline.
  probe->set("10.0.1.1", reading(2, 3, std::string(2, '\0')));
  probe->set("10.0.1.2", reading(2, 4, std::string("\x20\x00", 2)));
  // One check at a time makes the log lines follow the order of the configuration.
  auto poller = makePoller(1);
  // The store comes before the log line: a reader woken by the line sees
  // the new state.
  std::vector<std::string> seenAtLog;
  // Runs as a line is logged and asks the poller for the state at that moment. The poller must
  // therefore not hold a lock that Status needs while it logs.
  LogCapture logs([&](std::string_view line) {
    std::string l(line);
    size_t at = l.find("printer=");
    // "printer=" is 8 characters long, and the id runs to the next blank: "printer=front
    // state=ready" yields "front".
    std::string id = l.substr(at + 8, l.find(' ', at) - at - 8);
    seenAtLog.push_back(id + "=" + poller->Status(id).state);
  });

  poller->pollPass(stop.get_token());
  auto lines = logs.take();
  // ASSERT, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(withoutTime(lines[0]), R"(level=INFO msg="printer state" printer=front state=ready reasons=[])");
  EXPECT_EQ(withoutTime(lines[1]), R"(level=INFO msg="printer state" printer=back state=busy reasons=[low-toner])");
  EXPECT_EQ(withoutTime(lines[2]), R"(level=INFO msg="printer state" printer=gone state=offline reasons=[offline])");
  EXPECT_EQ(seenAtLog, (std::vector<std::string>{"front=ready", "back=busy", "gone=offline"}));

  advance(15s);
  poller->pollPass(stop.get_token());
  EXPECT_TRUE(logs.take().empty()) << "same states: no lines";

  probe->set("10.0.1.1", reading(2, 3, std::string("\x44\x08", 2)));
  // The reason stays low-toner and only the state changes, which is enough for a new line.
  probe->set("10.0.1.2", reading(2, 3, std::string("\x20\x00", 2)));  // busy -> warning
  advance(15s);
  poller->pollPass(stop.get_token());
  lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  // Several reasons contain blanks, so the log quotes the value. A single reason, as in the next
  // line, stands without quotes.
  EXPECT_EQ(withoutTime(lines[0]),
            R"(level=INFO msg="printer state" printer=front state=fault reasons="[jammed no-paper output-full]")");
  EXPECT_EQ(withoutTime(lines[1]), R"(level=INFO msg="printer state" printer=back state=warning reasons=[low-toner])");

  // A printer that left the configuration keeps its last entry; nobody asks.
  cfg->printers.pop_back();
  // Drops the questions of the three earlier passes, so the next check sees this pass alone.
  probe->takeAsked();
  poller->pollPass(stop.get_token());
  EXPECT_EQ(probe->takeAsked(), (std::vector<std::string>{"snmp 10.0.1.1 public", "snmp 10.0.1.2 public"}));
  // The clock has not moved since this entry was stored, so it is still fresh. Later it would age
  // to unknown like any other.
  EXPECT_EQ(poller->Status("gone").state, "offline");
}

TEST_F(PollerTest, StatusIsFreshForFivePeriods) {
  cfg->printers = {printer("p", "socket://10.0.2.1", "10.0.2.1")};
  probe->set("10.0.2.1", reading(2, 3, std::string(2, '\0')));
  auto poller = makePoller();
  EXPECT_EQ(poller->Status("p"), unknownStatus()) << "nothing checked yet";
  poller->pollPass(stop.get_token());
  const Time checked = at();

  // At 74 s the entry still counts, and it keeps the time of its check, not the time of the call.
  advance(74s);
  EXPECT_EQ(poller->Status("p"), (PrinterStatus{"ready", {}, checked}));
  // The limit itself is already too old: an entry must be younger than 75 s.
  advance(1s);  // 75 s: five periods of 15 s
  EXPECT_EQ(poller->Status("p"), unknownStatus());
  advance(5s);
  EXPECT_EQ(poller->Status("p"), unknownStatus());
  EXPECT_EQ(poller->Status("never-configured"), unknownStatus());
}

TEST_F(PollerTest, RefreshChecksOneConfiguredPrinterNow) {
  cfg->printers = {printer("p", "socket://10.0.3.1", "10.0.3.1"), printer("q", "socket://10.0.3.2", "10.0.3.2")};
  probe->set("10.0.3.1", reading(2, 3, std::string(2, '\0')));
  auto poller = makePoller();
  LogCapture logs;

  // An id that is not configured causes no question, no log line and no stored entry.
  EXPECT_EQ(poller->Refresh("nobody"), unknownStatus());
  EXPECT_TRUE(probe->takeAsked().empty());
  EXPECT_TRUE(logs.take().empty());
  EXPECT_EQ(poller->Status("nobody"), unknownStatus());

  PrinterStatus fresh = poller->Refresh("p");
  EXPECT_EQ(fresh, (PrinterStatus{"ready", {}, at()}));
  EXPECT_EQ(poller->Status("p"), fresh);
  EXPECT_EQ(probe->takeAsked(), (std::vector<std::string>{"snmp 10.0.3.1 public"}));
  // A first state found by Refresh is logged just as one found by a pass.
  EXPECT_EQ(logs.take().size(), 1u);
  EXPECT_EQ(poller->Status("q"), unknownStatus()) << "only the printer asked for";

  // A Refresh cut short by the stop signal stores nothing.
  stop.request_stop();
  // The probe would now report a fault, so a result stored despite the stop would show up in the
  // last check.
  probe->set("10.0.3.1", reading(5, 3, std::string(2, '\0')));
  EXPECT_EQ(poller->Refresh("p", stop.get_token()), unknownStatus());
  EXPECT_EQ(poller->Status("p"), fresh);
}

TEST_F(PollerTest, SilentPrintersDoNotHoldUpTheOthers) {
  cfg->printers = {printer("slow", "socket://10.0.4.1", "10.0.4.1"), printer("a", "socket://10.0.4.2", "10.0.4.2"),
                   printer("b", "socket://10.0.4.3", "10.0.4.3"), printer("c", "socket://10.0.4.4", "10.0.4.4")};
  for (const char* h : {"10.0.4.1", "10.0.4.2", "10.0.4.3", "10.0.4.4"}) probe->set(h, reading(2, 3, std::string(2, '\0')));
  // The held printer comes first in the configuration, so it takes up a slot before the others are
  // checked.
  probe->held.insert("10.0.4.1");
  // With two at a time, one slot hangs on the held printer and the other works through a, b and c
  // in turn. With one, nothing would finish before the release.
  auto poller = makePoller(2);
  LogCapture logs;
  // pollPass returns once its checks are over, so it needs a thread of its own while the test
  // looks on.
  std::thread pass([&] { poller->pollPass(stop.get_token()); });
  bool othersDone = test::waitUntil(
      [&] {
        return poller->Status("a").state == "ready" && poller->Status("b").state == "ready" &&
               poller->Status("c").state == "ready";
      },
      10s);
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which ends the whole program.
  EXPECT_TRUE(othersDone);
  // Must come before release(), after which the check may finish at any moment.
  EXPECT_EQ(poller->Status("slow"), unknownStatus()) << "still being checked";
  probe->release();
  pass.join();
  EXPECT_EQ(poller->Status("slow").state, "ready");
  // One line for each printer's first state.
  EXPECT_EQ(logs.take().size(), 4u);
}

TEST_F(PollerTest, StopSignalEndsAPassWithoutStoringUnfinishedChecks) {
  cfg->printers = {printer("a", "socket://10.0.5.1", "10.0.5.1"), printer("slow", "socket://10.0.5.2", "10.0.5.2")};
  probe->set("10.0.5.1", reading(2, 3, std::string(2, '\0')));
  probe->set("10.0.5.2", reading(2, 3, std::string(2, '\0')));
  probe->held.insert("10.0.5.2");
  // Two at a time, so that a can finish while the other check is held.
  auto poller = makePoller(2);
  LogCapture logs;
  std::thread pass([&] { poller->pollPass(stop.get_token()); });
  // Waits until the slow check is really blocked inside the probe, so that the stop interrupts it
  // instead of coming before it.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lk(probe->mu);
        return probe->waiting == 1;
      },
      10s));
  // The result for a must be stored before the stop, or it could be lost as well and the count of
  // log lines would vary.
  ASSERT_TRUE(test::waitUntil([&] { return poller->Status("a").state == "ready"; }, 10s));
  // Nothing calls release() here, so the join can return only if the stop signal reaches the
  // probe's wait.
  stop.request_stop();
  pass.join();
  EXPECT_EQ(poller->Status("slow"), unknownStatus());
  // The one line is for a. The interrupted check neither stores nor logs.
  EXPECT_EQ(logs.take().size(), 1u);
}

TEST_F(PollerTest, RunPollsAtOnceEveryPeriodAndEndsWithTheStopSignal) {
  cfg->printers = {printer("p", "socket://10.0.6.1", "10.0.6.1")};
  probe->set("10.0.6.1", reading(2, 3, std::string(2, '\0')));
  {
    // A long period: the first pass comes at once, then the loop waits
    // until the stop signal.
    auto poller = makePoller(4, 1h);
    // The jthread is declared after the poller, so at the end of the block it is stopped and
    // joined before the poller goes away.
    std::jthread run([&](std::stop_token st) { poller->Run(st); });
    // With a period of an hour, a state within 10 s can only come from the pass made at the start.
    EXPECT_TRUE(test::waitUntil([&] { return poller->Status("p").state == "ready"; }, 10s));
    // The join at the end of the block returns only if Run wakes from its hour-long wait.
    run.request_stop();
  }
  // Clears the first poller's question, so the count below belongs to the second.
  probe->takeAsked();
  {
    // The fixture's clock stands still here, so the passes must be paced by real time.
    auto poller = makePoller(4, 5ms);
    std::jthread run([&](std::stop_token st) { poller->Run(st); });
    EXPECT_TRUE(test::waitUntil(
        [&] {
          std::lock_guard lk(probe->mu);
          // The printer answers SNMP, so a pass asks one question, and three questions mean three
          // passes.
          return probe->asked.size() >= 3;
        },
        10s))
        << "passes repeat at every tick";
  }
}

}  // namespace
}  // namespace tp
