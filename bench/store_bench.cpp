// The job store under load: at 1,000, 10,000 and 50,000 stored jobs, each
// with a full 40-entry history, how long one update takes (its journal
// record appended and synced), how long encoding and a plain crash-safe
// write of the whole jobs.json would take (what a snapshot costs), how
// long the store takes to open after a clean stop, how large jobs.json is
// and how much memory the process holds with the store open.
//
//   bench-store [--short] [--held] [sizes...]      default: 1000 10000 50000
//
// --short gives every job the one history entry of a freshly held job
// instead of 40; --held makes every job "held" with a 600-byte document, so
// that the open checks every document as it does for waiting jobs.
//
// Each size runs in its own child process (so that one size's memory does
// not colour the next) in a fresh folder under /tmp, deleted afterwards.
// The file is made in a further child, so that the memory figure is that of
// a process which has only opened the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_common.h"
#include "base/json_writer.h"
#include "store/job_file.h"
#include "store/job_json.h"
#include "store/store.h"

namespace {

using tpbench::median;
using tpbench::rssKiB;

using namespace std::chrono;
using tp::Job;
using tp::Time;

double msSince(steady_clock::time_point t0) {
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// A job as the server would hold it after a long life: realistic texts and
// times with nanosecond fractions, 40 history entries.
bool shortHistory = false;
// --held: every job "held" with its document in docs/, so that opening
// checks each document as it does for a spool of waiting jobs.
bool heldWithDocs = false;

Job makeJob(int64_t id, Time base) {
  static const char* kWhat[] = {
      "received from 192.0.2.{} as user{}",
      "released to Copier 2nd floor by user{}",
      "accepted by the printer",
      "waiting: the printer has a fault",
      "the printer is working again",
      "the printer stopped the job after 3 pages",
      "moved to Copier ground floor by user{}",
      "black and white",
  };
  Job j;
  j.id = id;
  j.queue = "hold";
  j.owner = "user" + std::to_string(id % 500);
  j.host = "192.0.2." + std::to_string(id % 250);
  j.name = "Quarterly report " + std::to_string(id) + " - draft.pdf";
  j.format = "application/pdf";
  j.bytes = 48213 + id;
  j.pages = 4;
  j.copies = 1;
  j.sides = "two-sided-long-edge";
  j.colourMode = "monochrome";
  j.state = "sent";
  j.printer = "copier-2";
  j.remoteId = id % 1000 + 1;
  j.created = base + seconds(id) + nanoseconds(123456789);
  j.released = j.created + seconds(90) + nanoseconds(7);
  for (size_t i = 0; i < (shortHistory ? 1 : tp::kMaxHistory); i++) {
    std::string what = kWhat[i % std::size(kWhat)];
    if (auto p = what.find("{}"); p != std::string::npos) what.replace(p, 2, std::to_string(id % 250));
    if (auto p = what.find("{}"); p != std::string::npos) what.replace(p, 2, std::to_string(id % 500));
    j.history.push_back({j.created + milliseconds(37 * static_cast<int64_t>(i)) + nanoseconds(i * 1013), what});
  }
  return j;
}

// Child: writes jobs.json for n jobs through the store's own file writer and
// times the encoding alone (into a sink that drops the bytes).
int makeFile(const std::string& dir, int64_t n, const std::string& report) {
  Time base = tp::now() - hours(24);
  std::map<int64_t, Job> jobs;
  for (int64_t id = 1; id <= n; id++) jobs.emplace(id, makeJob(id, base));
  if (heldWithDocs) {
    std::filesystem::create_directories(dir + "/docs");
    for (auto& [id, j] : jobs) {
      j.state = "held";
      j.printer.clear();
      j.remoteId = 0;
      j.released.reset();
      j.bytes = 600;
      char name[32];
      std::snprintf(name, sizeof name, "/docs/%08lld.prn", static_cast<long long>(id));
      std::ofstream(dir + name, std::ios::binary) << std::string(600, '%');
    }
  }
  std::vector<double> encode;
  for (int i = 0; i < 5; i++) {
    auto t0 = steady_clock::now();
    tp::JsonWriter w(" ", [](std::string_view) { return true; });
    tp::jobjson::writeStore(w, jobs, n + 1);
    w.flush();
    encode.push_back(msSince(t0));
  }
  std::set<int64_t> none;
  auto st = tp::wholeJobFile(dir)->save(jobs, n + 1, {none, none});
  if (!st) {
    std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
    return 1;
  }
  // Opened and closed once, as after a clean stop: the snapshot and an
  // empty journal, so that the measured open is a plain one.
  if (!tp::openStore(dir)) return 1;
  std::ofstream(report) << median(encode);
  return 0;
}

// The disk's share of a save: the same number of bytes written in 1 MiB
// pieces to a new file, fsynced, renamed over the previous one and the
// folder fsynced, with no encoding (the old file is freed after timing, as
// the store does).
double plainSaveMs(const std::string& dir, size_t bytes) {
  const std::string path = dir + "/plain.json", tmp = path + ".tmp";
  std::string chunk(1 << 20, 'x');
  std::vector<double> times;
  for (int i = 0; i < 6; i++) {
    auto t0 = steady_clock::now();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t left = bytes; left > 0;) {
      size_t k = std::min(left, chunk.size());
      if (::write(fd, chunk.data(), k) != static_cast<ssize_t>(k)) return -1;
      left -= k;
    }
    ::fsync(fd);
    ::close(fd);
    int old = ::open(path.c_str(), O_RDONLY);
    ::rename(tmp.c_str(), path.c_str());
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
    if (i > 0) times.push_back(msSince(t0));  // the first has no file to replace
    if (old >= 0) ::close(old);
  }
  return median(times);
}

int measure(const std::string& dir, int64_t n) {
  const std::string report = dir + "/encode.txt";

  pid_t maker = ::fork();
  if (maker == 0) ::_exit(makeFile(dir, n, report));
  int status = 0;
  ::waitpid(maker, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  double encodeMs = 0;
  std::ifstream(report) >> encodeMs;

  struct stat fst {};
  ::stat((dir + "/jobs.json").c_str(), &fst);

  long rssBefore = rssKiB();
  auto t0 = steady_clock::now();
  auto store = tp::openStore(dir);
  double openMs = msSince(t0);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  long rssOpen = rssKiB();

  const int rounds = n >= 50000 ? 7 : 15;
  std::vector<double> updates;
  for (int i = 0; i < rounds; i++) {
    int64_t id = 1 + (i * 7919) % n;
    auto u0 = steady_clock::now();
    auto r = (*store)->update(id, [](Job& j) {
      j.note("the printer is working again");
      return tp::okStatus();
    });
    updates.push_back(msSince(u0));
    if (!r.status) {
      std::fprintf(stderr, "update: %s\n", r.status.error().message().c_str());
      return 1;
    }
  }

  double plainMs = plainSaveMs(dir, static_cast<size_t>(fst.st_size));

  std::printf("| %6lld | %9.1f ms | %9.1f ms | %9.1f ms | %9.1f ms | %8.1f MB | %8.1f MB | %8.1f MB | %6.0f |\n",
              static_cast<long long>(n), median(updates), encodeMs, plainMs, openMs,
              static_cast<double>(fst.st_size) / 1e6, static_cast<double>(rssOpen) / 1024.0,
              static_cast<double>(rssOpen - rssBefore) / 1024.0,
              static_cast<double>(rssOpen - rssBefore) * 1024.0 / static_cast<double>(n));
  std::fflush(stdout);
  return 0;
}

int runOne(int64_t n) {
  std::string tmpl = "/tmp/tp-store-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  int rc = measure(tmpl, n);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {1000, 10000, 50000};
  std::vector<int64_t> given;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--short")
      shortHistory = true;
    else if (std::string(argv[i]) == "--held")
      heldWithDocs = true;
    else
      given.push_back(std::atoll(argv[i]));
  }
  if (!given.empty()) sizes = given;
  std::printf(
      "| jobs   | update (median, save incl.) | encode only | plain write of the same bytes | open | jobs.json "
      "| RSS open | RSS of store | bytes per job |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int failed = 0;
  for (int64_t n : sizes) {
    if (n < 1) continue;
    pid_t child = ::fork();
    if (child == 0) ::_exit(runOne(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "size %lld failed\n", static_cast<long long>(n));
      failed = 1;
    }
  }
  return failed;
}
