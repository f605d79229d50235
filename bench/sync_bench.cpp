// The portal link's costs, measured side by side in one run:
//   - applying a configuration of 500 printers, 100 queues and 5,000
//     people: from the 200 answer to the swap (merge, cache file, swap),
//     and the whole pull through the fake portal; peak memory;
//   - an idle pass (the portal answers 304): CPU microseconds;
//   - pushJobs over a store of 50,000 finished jobs with nothing to send,
//     against one plain scan of the store's records (the ratio should stay
//     small and must not grow with the store).
// Prints medians; figures are for comparison within one run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/card_links.h"
#include "base/json_writer.h"
#include "base/files.h"
#include "base/log.h"
#include "bench_common.h"
#include "config/config.h"
#include "server/server.h"
#include "store/job_json.h"
#include "store/store.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "sync/syncer.h"

using namespace std::chrono;
using tp::test::FakePortal;
using tp::test::TempDir;

namespace {

// One key serves the site's own configuration and both portal answers, so taking in an answer does
// not change the key in force.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string bigConfig(int printers, int queues, int people) {
  tp::JsonWriter w;
  w.beginObject().field("site", "Bench").field("hash_key", kKey);
  w.key("printers").beginArray();
  for (int i = 0; i < printers; i++)
    w.beginObject()
        .field("id", "p" + std::to_string(i))
        .field("name", "Printer " + std::to_string(i))
        .field("uri", "ipp://10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/ipp/print")
        .endObject();
  w.endArray().key("queues").beginArray();
  for (int i = 0; i < queues; i++) w.beginObject().field("name", "queue-" + std::to_string(i)).endObject();
  w.endArray().key("users").beginArray();
  for (int i = 0; i < people; i++) {
    std::string u = "user" + std::to_string(i);
    // The card value is 63 letters and one digit from i % 10, which keeps it at 64 characters, so
    // 5,000 people share ten values; user4321 gets the one ending in 1.
    w.beginObject()
        .field("username", u)
        .field("name", "Person " + std::to_string(i))
        .field("email", u + "@example.org")
        .field("pin_hash", std::string(64, 'a'))
        .field("card_hashes", std::vector<std::string>{std::string(63, 'b') + std::to_string(i % 10)})
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// Prints at once: each figure shows as soon as it is measured.
template <class... A>
void say(const char* fmt, A... a) {
  std::printf(fmt, a...);
  std::fflush(stdout);
}

// Adds user and system time in microseconds. RUSAGE_SELF spans all threads of the process, so work
// done on other threads between two readings counts as well.
double cpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
}

// Reads the kernel's high-water mark of resident memory, which does not fall when memory is freed,
// so a later reading includes earlier peaks. Gives -1 if the line is not found.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One server with its syncer over a temporary folder. Member order matters: configPath is built
// from dir, and since members are destroyed in reverse, the syncer goes before the server it was
// built on and the folder goes last.
struct Site {
  TempDir dir{"sync-bench"};
  std::string configPath = dir.file("c.json");
  std::unique_ptr<tp::Server> srv;
  std::unique_ptr<tp::Syncer> syncer;

  Site(FakePortal& portal, int finalJobs) {
    tp::test::writeFile(dir.file("portal.json"),
                        tp::encodePortal({portal.url(), FakePortal::kSiteId, FakePortal::kToken}));
    tp::Config c;
    c.hashKeyHex = kKey;
    c.path = configPath;
    if (!c.normalise()) std::abort();
    // Finished jobs go straight into jobs.json in one write instead of one store update per job.
    // This has to happen before openStore, so that the store opens with them.
    if (finalJobs > 0) {
      std::map<int64_t, tp::Job> jobs;
      for (int64_t id = 1; id <= finalJobs; id++) {
        tp::Job j;
        j.id = id;
        j.owner = "user" + std::to_string(id % 5000);
        j.queue = "office";
        j.name = "Document " + std::to_string(id);
        j.state = "printed";
        j.copies = 1;
        j.created = tp::now();
        for (int k = 0; k < 4; k++) j.history.push_back({tp::now(), "an event of the job's history"});
        jobs[id] = j;
      }
      (void)tp::makeDirs(c.spoolDir, 0700);
      tp::JsonWriter w(" ");
      // Ids run from 1 to finalJobs, so finalJobs + 1 is the first free one: 50001 for 50,000
      // jobs.
      tp::jobjson::writeStore(w, jobs, finalJobs + 1);
      tp::test::writeFile(c.spoolDir + "/jobs.json", w.take());
    }
    auto store = tp::openStore(c.spoolDir);
    auto cards = tp::openCardLinks(c.spoolDir);
    if (!store || !cards) std::abort();
    tp::ServerParts parts;
    parts.config = std::make_shared<tp::ConfigInForce>(std::make_shared<const tp::Config>(c));
    parts.store = std::move(*store);
    parts.cards = std::move(*cards);
    srv = std::make_unique<tp::Server>(std::move(parts), std::stop_token{});
    tp::Syncer::Options o;
    o.hostname = "bench";
    syncer = std::make_unique<tp::Syncer>(*srv, configPath, o);
  }
};

}  // namespace

int main() {
  tp::log::setSink([](std::string_view) {});
  FakePortal portal;
  const int runs = 7;

  // 1. A large configuration.
  std::string body = bigConfig(500, 100, 5000);
  portal.setConfig(body);
  // Taken once the body is built and handed to the portal, so the growth printed later is measured
  // from there and includes building the site.
  long before = peakKiB();
  std::vector<double> applyMs, pullMs;
  {
    Site site(portal, 0);
    for (int i = 0; i < runs; i++) {
      auto t0 = steady_clock::now();
      if (!site.syncer->apply(body)) std::abort();
      applyMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      // Untimed. Without it the pull could be answered 304, as the configuration has not changed,
      // and would leave out the work being measured.
      site.syncer->forceFullPull();
      t0 = steady_clock::now();
      if (!site.syncer->pull({})) std::abort();
      pullMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
  }
  say("configuration of 500 printers, 100 queues, 5000 people (%zu bytes):\n", body.size());
  say("  apply (answer to swap): median %.1f ms\n", tpbench::median(applyMs));
  say("  whole pull with the answer: median %.1f ms\n", tpbench::median(pullMs));
  say("  peak resident memory: %ld KiB (%+ld KiB over the start)\n", peakKiB(), peakKiB() - before);

  // 2. Idle passes: the portal answers 304.
  {
    portal.setConfig("{\"hash_key\": \"" + std::string(kKey) + "\"}");
    Site site(portal, 0);
    // The first pull fetches the small configuration and stays outside the figures; the passes
    // after it find nothing new.
    if (!site.syncer->pull({})) std::abort();
    std::vector<double> cpu;
    for (int r = 0; r < runs; r++) {
      const int passes = 50;
      double c0 = cpuMicros();
      for (int i = 0; i < passes; i++) site.syncer->tick({});
      // A single pass may be too short to read reliably, so 50 are averaged: 10,000 microseconds
      // for the batch gives 200 a pass.
      cpu.push_back((cpuMicros() - c0) / passes);
    }
    say("idle pass (304, no history to send): median %.0f CPU microseconds\n", tpbench::median(cpu));
  }

  // 3. pushJobs with nothing to send, against a scan of the store.
  for (int n : {5000, 50000}) {
    Site site(portal, n);
    if (!site.syncer->pushJobs({})) std::abort();  // sends everything once
    // One successful call need not cover the whole store, so calls repeat until pushed holds as
    // many entries as there are jobs. Only then does a timed call have nothing to send.
    while (site.syncer->state().pushed.size() < static_cast<size_t>(n))
      if (!site.syncer->pushJobs({})) std::abort();
    std::vector<double> push, scan;
    for (int r = 0; r < runs; r++) {
      auto t0 = steady_clock::now();
      if (!site.syncer->pushJobs({})) std::abort();
      push.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      // The scan follows the push in the same round, so both meet similar machine conditions. Its
      // callback only counts and answers false.
      t0 = steady_clock::now();
      size_t seen = 0;
      (void)site.srv->store().list([&seen](const tp::Job&) {
        seen++;
        return false;
      });
      scan.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    // The ratio divides the two medians, so 3.00 ms against 1.50 ms prints 2.0; a similar ratio at
    // both sizes means pushJobs grows no faster than the scan.
    say("pushJobs, %d finished jobs, nothing to send: median %.2f ms; a bare scan %.2f ms; ratio %.1f\n", n,
                tpbench::median(push), tpbench::median(scan), tpbench::median(push) / tpbench::median(scan));
  }
  return 0;
}
