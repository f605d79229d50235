// The release engine under load.
//
// 1. Releasing N held documents (default 20, 3-page PDFs) in one request to
//    ippeveprinter, against ippeveprinter's own time for the same N
//    Print-Jobs sent directly with ipptool. Both sides ask again when the
//    printer answers server-error-busy (it takes one job at a time): the
//    server after its busy pause (shortened here to the 20 ms ipptool is
//    given with DELAY "0,0.02"), ipptool through -R. The printer's print
//    command is /bin/true, so the printer's own work is small and what is
//    measured is the exchange and, on the server side, everything around
//    it (store changes written to disk, history, document checks).
//    Rounds alternate between the two; medians are reported.
// 2. The follow-up scheduler with M jobs followed (default 1,000) on 50
//    machines: each job is asked about every `watch` by an in-process
//    back-end that answers at once, after a set delay (a slow machine), or
//    never (a dead machine: the question ends at the engine's limit), so
//    what is measured is the scheduler and the engine's round (store read,
//    status, decision): process CPU per question, worker threads, and how
//    late the rounds of jobs on live machines come.
//
//   bench-release [documents] [followed]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "auth/auth.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/scheduler.h"
#include "base/stop.h"
#include "forward/printer.h"
#include "server/parts.h"
#include "store/job_file.h"
#include "store/job_json.h"
#include "support/pdf.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using tpbench::median;
using tpbench::rssKiB;

using namespace std::chrono;
using tp::Config;
using tp::ConfigPtr;
using tp::Job;
using tp::PrinterCfg;
using tp::Server;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

size_t threadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    n++;
  return n;
}

std::unique_ptr<Server> makeServer(std::stop_token stop, Config site, const std::string& dir,
                                   tp::EngineSettings settings, tp::PrinterFactory printers) {
  site.path = dir + "/tarnwey-print.json";
  site.spoolDir = dir + "/spool";
  if (auto st = site.normalise(); !st) {
    std::fprintf(stderr, "config: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  auto store = tp::openStore(site.spoolDir);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  tp::ServerParts parts;
  parts.config = std::make_shared<tp::ConfigInForce>(std::make_shared<const Config>(std::move(site)));
  parts.store = std::move(store.value());
  parts.printers = std::move(printers);
  parts.engine = settings;
  return std::make_unique<Server>(std::move(parts), stop);
}

// ---- 1. release of N documents -------------------------------------------

std::string printJobsTest(int n) {
  std::string t;
  for (int i = 0; i < n; i++)
    t += "{\n  NAME \"Print-Job " + std::to_string(i + 1) +
         "\"\n  OPERATION Print-Job\n  GROUP operation-attributes-tag\n"
         "  ATTR charset attributes-charset utf-8\n  ATTR naturalLanguage attributes-natural-language en\n"
         "  ATTR uri printer-uri $uri\n  ATTR name requesting-user-name anna\n  ATTR name job-name report.pdf\n"
         "  ATTR mimeMediaType document-format application/pdf\n  FILE $filename\n  STATUS successful-ok\n"
         "  DELAY \"0,0.02\"\n}\n";
  return t;
}

void releaseBench(int n) {
  tp::test::TempDir dir("release-bench");
  tp::test::IppEveOptions quick;
  quick.printCommand = "/bin/true";
  auto prn = tp::test::IppEvePrinter::start(dir.file("prn"), quick);
  if (!prn) {
    std::fprintf(stderr, "ippeveprinter: %s\n", prn.error().message().c_str());
    std::exit(1);
  }
  const std::string doc = tp::test::makePdf(3, "release bench");
  tp::test::writeFile(dir.file("doc.pdf"), doc);
  tp::test::writeFile(dir.file("print.test"), printJobsTest(n));

  Config site;
  PrinterCfg a;
  a.id = "A";
  a.name = "Bench printer";
  a.uri = (*prn)->uri();
  site.printers = {a};
  tp::UserCfg anna;
  anna.username = "anna";
  site.users = {anna};
  std::stop_source stop;
  tp::SendLimits limits;
  limits.busyFirstPause = milliseconds(20);
  auto srv = makeServer(stop.get_token(), site, dir.path(),
                        {.watch = hours(1)},  // follow-ups stay out of the measurement
                        [limits](const PrinterCfg& p) { return tp::printerForWith(p, limits); });
  tp::Session who;
  who.username = "anna";

  std::vector<double> direct, server;
  const int rounds = 5;
  for (int round = 0; round < rounds; round++) {
    auto t0 = steady_clock::now();
    tp::test::SpawnOptions ipptool;
    ipptool.argv = {"ipptool", "-R", "-q", "-T", "30", "-f", dir.file("doc.pdf"), (*prn)->uri(), dir.file("print.test")};
    auto rc = tp::test::runCommand(ipptool, milliseconds(600000));
    direct.push_back(duration<double, std::milli>(steady_clock::now() - t0).count() / n);
    if (!rc || *rc != 0) std::fprintf(stderr, "ipptool failed in round %d\n", round + 1);

    std::vector<int64_t> ids;
    for (int i = 0; i < n; i++) {
      Job j;
      j.queue = "hold";
      j.owner = "anna";
      j.name = "report.pdf";
      j.format = "application/pdf";
      j.pages = 3;
      j.copies = 1;
      j.state = "held";
      auto made = srv->store().create(j);
      tp::test::writeFile(made.job.file, doc);
      ids.push_back(made.job.id);
    }
    t0 = steady_clock::now();
    auto r = srv->engine().Release(who, ids, "A", {});
    server.push_back(duration<double, std::milli>(steady_clock::now() - t0).count() / n);
    size_t sent = 0;
    if (r)
      for (const auto& x : *r) sent += x.state == "sent";
    if (sent != size_t(n)) std::fprintf(stderr, "round %d: %zu of %d sent\n", round + 1, sent, n);
  }
  // What one saved store change costs here (a send makes two: "sending"
  // before the printer is asked, "sent" after).
  std::vector<double> saves;
  for (int i = 0; i < 20; i++) {
    auto t0 = steady_clock::now();
    (void)srv->store().update(1, [](Job& j) -> tp::Status {
      j.error = "bench";
      return {};
    });
    saves.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  const double d = median(direct), s = median(server);
  std::printf("release of %d documents to ippeveprinter (median of %d rounds)\n", n, rounds);
  std::printf("  ipptool, Print-Job direct:  %8.2f ms per document\n", d);
  std::printf("  server, one release:        %8.2f ms per document\n", s);
  std::printf("  ratio server / direct:      %8.2f   (server's own share: %.2f ms per document)\n", s / d, s - d);
  std::printf("  one store change, saved:    %8.2f ms   (two per document)\n", median(saves));
  stop.request_stop();
}

// ---- 2. follow-up of M jobs ------------------------------------------------

// Answers every job-state question with "processing", after the machine's
// delay, and notes when each job was asked. A "dead" machine never answers:
// its questions end at the engine's time limit.
struct Answers {
  explicit Answers(size_t jobs) : last(jobs + 1), dead(jobs + 1) {}
  std::atomic<uint64_t> asked{0};
  std::vector<std::atomic<int64_t>> last;  // steady ns of the last question per job
  std::vector<char> dead;                  // the job is on the dead machine
  std::mutex mu;
  std::vector<double> gapsMs;  // time between two questions about one live job
  milliseconds delay{0};
};

class AnsweringPrinter : public tp::Printer {
 public:
  AnsweringPrinter(std::shared_ptr<Answers> a, bool dead) : a_(std::move(a)), dead_(dead) {}
  bool CanTrack() override { return true; }
  tp::Status Cancel(std::stop_token, int) override { return {}; }
  tp::Result<tp::JobStateInfo> JobState(std::stop_token st, int remoteID) override {
    const int64_t t = steady_clock::now().time_since_epoch().count();
    const int64_t prev = a_->last[size_t(remoteID)].exchange(t);
    if (prev && !dead_) {
      std::lock_guard lk(a_->mu);
      a_->gapsMs.push_back(double(t - prev) / 1e6);
    }
    a_->asked++;
    if (dead_) {
      tp::sleepFor(st, hours(1));
      return tp::Error("no answer", tp::ErrorKind::Timeout);
    }
    if (a_->delay.count()) tp::sleepFor(st, a_->delay);
    return tp::JobStateInfo{5, 0};
  }
  tp::Result<int> Send(std::stop_token, const tp::SendJob&) override { return 1; }

 private:
  std::shared_ptr<Answers> a_;
  bool dead_;
};

struct FollowCase {
  const char* what;
  int jobs;
  int machines;
  milliseconds watch;
  milliseconds answerDelay;
  int deadJobs;            // of the jobs, on one machine that never answers
  milliseconds askWithin;  // the engine's limit for one question
  seconds runFor;
};

void followBench(const FollowCase& c) {
  tp::test::TempDir dir("follow-bench");
  Config site;
  for (int i = 0; i <= c.machines; i++) {
    PrinterCfg f;
    f.id = i == c.machines ? "DEAD" : "F" + std::to_string(i + 1);
    f.name = f.id;
    f.uri = "ipp://127.0.0.1:9/ipp/print";
    site.printers.push_back(f);
  }
  auto machineOf = [&](int64_t id) -> const std::string {
    if (id <= c.deadJobs) return "DEAD";
    return "F" + std::to_string((id - 1) % c.machines + 1);
  };

  // The store starts with the jobs out at their machines.
  std::map<int64_t, Job> jobs;
  const tp::Time base = tp::now();
  for (int64_t id = 1; id <= c.jobs; id++) {
    Job j;
    j.id = id;
    j.queue = "hold";
    j.owner = "user" + std::to_string(id % 100);
    j.name = "doc " + std::to_string(id);
    j.format = "application/pdf";
    j.pages = 2;
    j.copies = 1;
    j.state = "sent";
    j.printer = machineOf(id);
    j.remoteId = id;
    j.created = base;
    j.released = base;
    j.history.push_back({base, "released to " + j.printer + " by someone"});
    j.history.push_back({base, "accepted by the printer"});
    jobs.emplace(id, std::move(j));
  }
  std::filesystem::create_directories(dir.file("spool"));
  std::set<int64_t> none;
  if (auto st = tp::wholeJobFile(dir.file("spool"))->save(jobs, c.jobs + 1, {none, none}); !st) {
    std::fprintf(stderr, "jobs.json: %s\n", st.error().message().c_str());
    std::exit(1);
  }

  std::stop_source stop;
  auto answers = std::make_shared<Answers>(size_t(c.jobs));
  answers->delay = c.answerDelay;
  auto srv = makeServer(
      stop.get_token(), site, dir.path(), {.watch = c.watch, .askWithin = c.askWithin},
      [answers](const PrinterCfg& p) { return std::make_unique<AnsweringPrinter>(answers, p.id == "DEAD"); });

  const long rss0 = rssKiB();
  const size_t threads0 = threadCount();
  ConfigPtr conf = srv->cfg();
  // Jobs are released over time, not all in one instant: the follow-ups
  // start spread over one period.
  const auto spread = duration_cast<microseconds>(c.watch) / c.jobs;
  const auto start = steady_clock::now();
  for (int64_t id = 1; id <= c.jobs; id++) {
    std::this_thread::sleep_until(start + spread * (id - 1));
    srv->engine().follow(id, *conf->printerById(machineOf(id)), id);
  }
  // Let the rounds settle, then measure.
  std::this_thread::sleep_for(c.watch * 2 + c.askWithin);
  {
    std::lock_guard lk(answers->mu);
    answers->gapsMs.clear();
  }
  const uint64_t asked0 = answers->asked.load();
  const double cpu0 = cpuSeconds();
  size_t maxWorkers = 0, maxThreads = 0;
  const auto t0 = steady_clock::now();
  while (steady_clock::now() - t0 < c.runFor) {
    std::this_thread::sleep_for(milliseconds(100));
    maxWorkers = std::max(maxWorkers, srv->scheduler().workers());
    maxThreads = std::max(maxThreads, threadCount());
  }
  const double secs = duration<double>(steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const uint64_t rounds = answers->asked.load() - asked0;
  std::vector<double> lateness;
  {
    std::lock_guard lk(answers->mu);
    // Between two questions: the period, the machine's answer, and the
    // lateness of the scheduler.
    for (double g : answers->gapsMs) lateness.push_back(g - double(c.watch.count()) - double(c.answerDelay.count()));
  }
  const long rss1 = rssKiB();
  const double cpuPerRoundUs = rounds ? cpu / double(rounds) * 1e6 : 0;
  std::printf("follow-up: %s\n", c.what);
  std::printf("  %d jobs on %d machines%s, watch %lld ms, answers after %lld ms, %.0f s measured\n", c.jobs,
              c.machines, c.deadJobs ? " (and a dead one)" : "", static_cast<long long>(c.watch.count()),
              static_cast<long long>(c.answerDelay.count()), secs);
  std::printf("  questions:                  %8.0f per second (%llu in all)\n", double(rounds) / secs,
              static_cast<unsigned long long>(rounds));
  std::printf("  process CPU per question:   %8.1f us   (CPU in all: %.1f%% of one core)\n", cpuPerRoundUs,
              cpu / secs * 100);
  std::printf("  at the real watch of 5 s:   %8.3f%% of one core for %d jobs\n",
              cpuPerRoundUs * 1e-6 * double(c.jobs) / 5.0 * 100, c.jobs);
  std::printf("  lateness of a live job:     median %.1f ms, p99 %.1f ms, max %.1f ms (%zu rounds)\n",
              median(lateness), percentile(lateness, 0.99), percentile(lateness, 1.0), lateness.size());
  std::printf("  scheduler workers (max):    %8zu   process threads: %zu before, %zu at most\n", maxWorkers,
              threads0, maxThreads);
  std::printf("  memory held while following:%8ld KiB\n", rss1 - rss0);
  stop.request_stop();
}

}  // namespace

int main(int argc, char** argv) {
  tp::log::setSink([](std::string_view) {});
  const int documents = argc > 1 ? std::atoi(argv[1]) : 20;
  const int followed = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (std::string missing = tp::test::missingProgram({"ippeveprinter", "ipptool", "dbus-daemon"}); !missing.empty()) {
    std::fprintf(stderr, "%s is not installed\n", missing.c_str());
    return 1;
  }
  releaseBench(documents);
  std::printf("\n");
  const FollowCase cases[] = {
      {"the scheduler's own cost (quick answers, a short period)", followed, 50, milliseconds(100),
       milliseconds(0), 0, seconds(15), seconds(5)},
      {"machines that take 20 ms to answer", followed, 50, milliseconds(1000), milliseconds(20), 0, seconds(15),
       seconds(6)},
      {"a fifth of the jobs on a machine that never answers (1 s limit)", followed, 50, milliseconds(1000),
       milliseconds(20), followed / 5, seconds(1), seconds(6)},
  };
  for (const FollowCase& c : cases) {
    followBench(c);
    std::printf("\n");
  }
  return 0;
}
