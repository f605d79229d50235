// The IPP print service, sealing new documents and not (side by side:
// every ratio in the table is the sealed server's against the other), and
// against cupsd on the same machine in the same run:
// Print-Job intake of a one-page PDF with 1 and 8 clients at growing
// numbers of held jobs (each server is filled step by step, and its
// resident memory read at each step), the disk's floor for the same work
// (a document written and synced, its folder synced, a journal record
// appended and synced, one job after another, no server), the time our
// server takes to open its store at each size, one 200 MB document next to
// the disk's own write rate, and Get-Printer-Attributes with wrk at 1, 8
// and 64 connections. cupsd runs in both comparison profiles (Debian's
// defaults, and durable: every control file fsynced at once). Each figure
// is the median of three runs; machines here are noisy, so read the
// ratios.
//
//   bench-ipp [--quick] [--no-cupsd] [--no-attrs] [--held 0,5000,18000,50000]
//             [--durable-held-max N] [--fill-by-ipp] [--dns-sd] [--dir <scratch folder>]
//   bench-ipp --big [--rounds N] [--dir <scratch folder>]
//   bench-ipp --small [--quick] [--held N] [--dir <scratch folder>]
//
// --small measures the cost of small requests against cupsd (Debian's
// defaults) in one run, rounds alternating between the two servers:
// Get-Printer-Attributes (all attributes, and printer-state alone) with wrk
// at 1, 8 and 64 connections; one client's durable Print-Job next to the
// disk's floor measured in the same rounds; GET /api/jobs of a signed-in
// person with 200 held jobs on the real program (wrk at 8 and 64
// connections, with its 99th percentile); and the resident memory of both
// servers at 5,000 held jobs (N), with and without their child processes.
//
// --big measures the large document alone, round after round so that
// every figure sees the same moments of a loaded machine: our server
// taking one 200 MB document (under a Content-Length sealed and unsealed,
// and chunked), the
// same sender into a sink that only counts (what the client and the
// loopback carry without a server), `dd conv=fsync` of the same size into
// the scratch folder, and the 2.4 KB intake with one client (sealed and
// unsealed); medians, the ratio to dd, sealed against unsealed per round
// and the load average.
//
// cupsd is filled through IPP; our server is filled on disk while it is
// stopped (held jobs with their documents written straight into its
// snapshot), unless --fill-by-ipp: at a page count per PDF, filling 50,000
// jobs through IPP takes longer than the rest of the run.
//
// --dns-sd (root) runs everything in a multicast DNS lab of its own
// (network and mount namespaces, a private bus, avahi-daemon; never this
// machine's interfaces) and adds our server with its queues announced
// (three queues, dns_sd on) beside the one without, so that the cost of
// the announcements at intake shows side by side.
//
// The server under test runs as a child process (this program with
// --serve), like cupsd, so that client and server are separate processes
// in both cases. Everything listens on 127.0.0.1 only.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "auth/hashes.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "config/config.h"
#include "http/router.h"
#include "http/server.h"
#include "ipp/bench_client.h"
#include "ipp/bench_cupsd.h"
#include "ipp/bench_proc.h"
#include "ipp/pdf_counter.h"
#include "ippcodec/message.h"
#include "ipp/service.h"
#include "server/server.h"
#include "spool/document.h"
#include "store/job_json.h"
#include "store/store.h"
#include "dnssd/announcer.h"
#include "support/mdns_lab.h"
#include "support/loopback.h"
#include "support/raw_sink.h"

namespace {

using tpbench::median;

using namespace ippbench;
namespace fs = std::filesystem;

// ---- the server under test, in its own process ----

// seal: new documents are written sealed under a spool key of this run.
int serve(const std::string& dir, bool dnsSd, bool seal) {
  tp::PdfCounterPool::shared().setProgram(TP_PAGECOUNT_PROGRAM);
  if (seal) {
    tp::SpoolKey key;
    const std::string random = tp::randomBytes(key.bytes.size());
    std::copy(random.begin(), random.end(), key.bytes.begin());
    tp::useSpoolKey(key);
  }
  // With dns_sd, the announcer reads the port of "listen" (nothing else
  // listens there) and announces three queues.
  const std::string json =
      dnsSd ? R"({"site": "Bench", "listen": ":8631", "tls_listen": ":8632", "queues": [{"name": "hold", "mode": "hold"},
                 {"name": "floor2", "mode": "hold"}, {"name": "floor3", "mode": "hold"}]})"
            : R"({"site": "Bench", "tls_listen": "off", "queues": [{"name": "hold", "mode": "hold"}]})";
  auto cfg = tp::parseConfig(json, dir + "/tarnwey-print.json");
  if (!cfg || !cfg->normalise()) return 2;
  auto conf = std::make_shared<const tp::Config>(std::move(*cfg));
  std::stop_source stop;
  tp::Store::Options so;
  so.seal = [seal] { return seal; };
  auto store = tp::openStore(conf->spoolDir, std::move(so));
  if (!store) return 2;
  tp::ServerParts parts;
  parts.config = std::make_shared<tp::ConfigInForce>(conf);
  parts.store = std::move(*store);
  tp::Server server(std::move(parts), stop.get_token());
  auto engine = std::make_shared<tp::http::Engine>();
  auto router = std::make_shared<tp::http::Router>();
  if (!tp::registerIppRoutes(*router, server)) return 2;
  tp::http::Server http(router, tp::http::ServerOptions{.listen = "127.0.0.1:0"}, engine);
  if (!http.start()) return 2;
  std::unique_ptr<tp::dnssd::Announcer> announcer;
  if (dnsSd) announcer = std::make_unique<tp::dnssd::Announcer>([conf] { return conf; }, stop.get_token());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::printf("ready %d\n", http.port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  announcer.reset();
  (void)http.shutdown(std::chrono::seconds(5));
  engine->stop();
  tp::PdfCounterPool::shared().stop();
  return 0;
}

// ---- documents and requests ----

std::string onePagePdf() {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length 44 >>\nstream\nBT /F1 24 Tf 72 720 Td (Benchmark page) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); i++) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t o : offsets) out += fmt::format("{:010d} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

std::string ippMessage(ipp_op_t op, const std::string& uri, const char* format, const char* requested = "all") {
  tp::IppPtr r(ippNewRequest(op));
  ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  if (op == IPP_OP_PRINT_JOB) {
    ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "bench.pdf");
    ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  } else {
    ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, requested);
  }
  auto wire = tp::encodeIpp(r.get());
  return wire ? *wire : std::string();
}

// ---- targets ----

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

struct Target {
  std::string name;
  std::string path;                  // of the queue
  std::optional<bool> cupsdDurable;  // set: cupsd in that profile; none: ours
  bool dnsSd = false;                // ours with its queues announced
  bool sealed = true;                // ours: new documents sealed
};

// The command line of our server for a target, on a folder.
std::vector<std::string> serveArgs(const Target& t, const std::string& dir) {
  std::vector<std::string> args = {selfPath(), t.sealed ? "--serve" : "--serve-unsealed", dir};
  if (t.dnsSd) args.emplace_back("--dns-sd");
  return args;
}

// A running server of a target: ours or cupsd, in a fresh folder.
struct Running {
  std::unique_ptr<Child> ours;
  std::unique_ptr<Cupsd> cupsd;
  int port = 0;
};

std::optional<Running> startTarget(const Target& t, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  Running r;
  if (t.cupsdDurable) {
    auto port = tp::test::freePort();
    if (!port) return std::nullopt;
    r.port = *port;
    r.cupsd = Cupsd::start(dir, r.port, *t.cupsdDurable);
    if (!r.cupsd) return std::nullopt;
    return r;
  }
  r.ours = std::make_unique<Child>();
  if (!r.ours->start(serveArgs(t, dir), dir + "/server.log")) return std::nullopt;
  std::string line;
  if (!r.ours->readLine(line) || !line.starts_with("ready ")) return std::nullopt;
  r.port = std::atoi(line.c_str() + 6);
  if (t.dnsSd) {
    // The figures count only when the queues are announced.
    auto until = Clock::now() + std::chrono::seconds(10);
    std::string log;
    while (Clock::now() < until) {
      std::ifstream in(dir + "/server.log");
      log.assign(std::istreambuf_iterator<char>(in), {});
      if (log.find("DNS-SD: queue announced") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (log.find("DNS-SD: queue announced") == std::string::npos) {
      std::fprintf(stderr, "%s: the queues were not announced:\n%s\n", t.name.c_str(), log.c_str());
      return std::nullopt;
    }
  }
  return r;
}

// ---- the measurements ----

struct Settings {
  bool quick = false;
  bool cupsd = true;
  bool attrs = true;
  std::vector<int> held = {0, 5000};
  int durableHeldMax = 5000;  // cupsd durable fills slowly: larger sizes are left out
  bool seed = true;           // fill ours on disk while stopped (else through IPP, as cupsd)
  bool dnsSd = false;         // in a multicast DNS lab, ours also with dns_sd on
  std::string dir;
  int reps = 3;
};

// Resident memory of a process in MB (-1 when unknown).
double rssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

// Proportional set size of a process in MB (its private pages, and its
// share of the pages it shares with others, such as the libraries a
// parent and its children both map): the memory of a group of processes
// is the sum of theirs. -1 when unknown.
double pssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  return -1;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::atoi(line.c_str() + 5) == parent) out.push_back(std::atoi(name.c_str()));
        break;
      }
    }
  }
  return out;
}

// Proportional set size of a process and its children together, in MB.
double groupPssMb(pid_t pid) {
  double total = pssMb(pid);
  for (pid_t c : childrenOf(pid)) total += std::max(0.0, pssMb(c));
  return total;
}

// Resident memory of a process's children in MB (the page counting
// programs of our server; cupsd has none while it holds jobs).
double childrenRssMb(pid_t parent) {
  double total = 0;
  for (pid_t c : childrenOf(parent)) total += std::max(0.0, rssMb(c));
  return total;
}

std::string printJob(const Running& r, const std::string& path) {
  std::string uri = fmt::format("ipp://127.0.0.1:{}{}", r.port, path);
  return httpPost(path, r.port, ippMessage(IPP_OP_PRINT_JOB, uri, "application/pdf") + onePagePdf());
}

// A Print-Job of a 2.4 KB document that is no PDF (octet-stream): the same
// intake with no page count, next to the disk's floor.
std::string printRaw(const Running& r, const std::string& path) {
  std::string uri = fmt::format("ipp://127.0.0.1:{}{}", r.port, path);
  return httpPost(path, r.port,
                  ippMessage(IPP_OP_PRINT_JOB, uri, "application/octet-stream") + std::string(2400, 'd'));
}

// Adds `n` held jobs, each with its one-page document, straight to the
// spool of our stopped server (after a clean stop: a snapshot and an empty
// journal), without syncing anything: filling 50,000 jobs through IPP would
// take longer than the whole benchmark. The journal is removed, so the
// next start opens the snapshot alone. Returns false on any failure.
bool seedHeld(const std::string& spool, int n) {
  std::string text;
  {
    std::ifstream in(spool + "/jobs.json");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::map<int64_t, tp::Job> jobs;
  int64_t next = 1;
  if (!text.empty()) {
    auto data = tp::jobjson::readStore(text, [&](tp::Job&& j) {
      const int64_t id = j.id;
      jobs.insert_or_assign(id, std::move(j));
    });
    if (!data) return false;
    next = std::max<int64_t>(*data, jobs.empty() ? 1 : jobs.rbegin()->first + 1);
  }
  const std::string pdf = onePagePdf();
  const tp::Time t = tp::now();
  for (int i = 0; i < n; i++, next++) {
    tp::Job j;
    j.id = next;
    j.queue = "hold";
    j.owner = "bench";
    j.host = "127.0.0.1";
    j.name = "bench.pdf";
    j.format = "application/pdf";
    j.bytes = static_cast<int64_t>(pdf.size());
    j.pages = 1;
    j.copies = 1;
    j.state = "held";
    j.created = t;
    j.history.push_back({t, "received from 127.0.0.1 as bench"});
    std::ofstream(fmt::format("{}/docs/{:08d}.prn", spool, next), std::ios::binary) << pdf;
    jobs.emplace(next, std::move(j));
  }
  tp::JsonWriter w(" ");
  tp::jobjson::writeStore(w, jobs, next);
  std::ofstream(spool + "/jobs.json", std::ios::binary | std::ios::trunc) << w.str();
  fs::remove(spool + "/jobs.journal");
  return true;
}

// One step of the intake ladder: jobs per second with 1 and 8 clients at a
// number of held jobs, the server's resident memory there and (ours only)
// the time a restart takes to open the store and answer.
struct Step {
  int held = 0;
  double one = 0, eight = 0, rss = 0, openSeconds = 0;
  double children = 0;  // resident memory of the server's child processes (page counting), MB
  double groupPss = 0;  // proportional set size of the server and its children, MB
  double raw = 0, rawEight = 0;  // 1 and 8 clients, octet-stream (no page count); at the first step only
};

// Fills one server step by step to each size of s.held (up to maxHeld) and
// measures every step.
std::vector<Step> intakeLadder(const Target& t, const Settings& s, int maxHeld) {
  std::vector<Step> out;
  auto r = startTarget(t, s.dir + "/target");
  if (!r) return out;
  const int oneJobs = s.quick ? 100 : 300, eightJobs = s.quick ? 25 : 60;
  int have = 0;
  for (int size : s.held) {
    if (size > maxHeld) break;
    Step st;
    st.held = size;
    if (size > have && r->ours && s.seed) {
      // Ours is filled on disk while it is stopped (cleanly), then started.
      r->ours->stop();
      if (!seedHeld(s.dir + "/target/spool", size - have)) break;
      have = size;
      r->ours = std::make_unique<Child>();
      std::string line;
      if (!r->ours->start(serveArgs(t, s.dir + "/target"), s.dir + "/target/server.log") ||
          !r->ours->readLine(line) || !line.starts_with("ready "))
        break;
      r->port = std::atoi(line.c_str() + 6);
    } else if (size > have) {
      if (hammer(r->port, printJob(*r, t.path), 8, (size - have + 7) / 8) < 0) break;
      have += (size - have + 7) / 8 * 8;
    }
    std::vector<double> one, eight;
    for (int i = 0; i < s.reps; i++) {
      one.push_back(hammer(r->port, printJob(*r, t.path), 1, oneJobs));
      eight.push_back(hammer(r->port, printJob(*r, t.path), 8, eightJobs));
      have += oneJobs + 8 * eightJobs;
    }
    st.one = median(one);
    st.eight = median(eight);
    if (out.empty()) {
      std::vector<double> raw, rawEight;
      for (int i = 0; i < s.reps; i++) {
        raw.push_back(hammer(r->port, printRaw(*r, t.path), 1, oneJobs));
        rawEight.push_back(hammer(r->port, printRaw(*r, t.path), 8, eightJobs));
      }
      have += s.reps * (oneJobs + 8 * eightJobs);
      st.raw = median(raw);
      st.rawEight = median(rawEight);
    }
    st.rss = rssMb(r->ours ? r->ours->pid() : r->cupsd->pid());
    st.children = childrenRssMb(r->ours ? r->ours->pid() : r->cupsd->pid());
    st.groupPss = groupPssMb(r->ours ? r->ours->pid() : r->cupsd->pid());
    if (r->ours) {
      // A clean stop, then a restart on the same spool until it answers.
      r->ours->stop();
      auto start = Clock::now();
      r->ours = std::make_unique<Child>();
      std::string line;
      if (!r->ours->start(serveArgs(t, s.dir + "/target"), s.dir + "/target/server.log") ||
          !r->ours->readLine(line) || !line.starts_with("ready "))
        break;
      st.openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      r->port = std::atoi(line.c_str() + 6);
    }
    std::fprintf(stderr, "%s at %d held: %.0f / %.0f jobs/s, %.1f MB, open %.2f s\n", t.name.c_str(), size, st.one,
                 st.eight, st.rss, st.openSeconds);
    out.push_back(st);
  }
  return out;
}

// The disk's floor for one job, no server: a 2.4 KB document written and
// fdatasynced, its folder fsynced, a 400-byte journal record appended and
// fdatasynced; jobs per second, one job after another.
double diskFloor(const Settings& s, int jobs) {
  const std::string dir = s.dir + "/floor", docs = dir + "/docs";
  fs::create_directories(docs);
  int journal = ::open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int folder = ::open(docs.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string doc(2400, 'd'), record(400, 'j');
  auto start = Clock::now();
  for (int i = 0; i < jobs; i++) {
    int fd = ::open((docs + "/" + std::to_string(i) + ".prn").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) return -1;
    ::fdatasync(fd);
    ::close(fd);
    ::fsync(folder);
    if (::write(journal, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return -1;
    ::fdatasync(journal);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(journal);
  ::close(folder);
  fs::remove_all(dir);
  return jobs / secs;
}

// Jobs per second: clients at once, each sending perClient jobs, on a
// fresh server each run; with `held` jobs sent first.
[[maybe_unused]] double intake(const Target& t, const Settings& s, int clients, int perClient, int held) {
  std::vector<double> runs;
  std::optional<Running> r;
  for (int i = 0; i < s.reps; i++) {
    // A store that already holds jobs is filled once and reused (it grows
    // by a few hundred jobs per run, as it would in use).
    if (!r || held == 0) {
      r.reset();
      r = startTarget(t, s.dir + "/target");
      if (!r) return -1;
      if (held > 0 && hammer(r->port, printJob(*r, t.path), 8, held / 8) < 0) return -1;
    }
    runs.push_back(hammer(r->port, printJob(*r, t.path), clients, perClient));
    if (runs.back() < 0) return -1;
  }
  return median(runs);
}

// MB/s of one document of `mb` MB (octet-stream).
double bigDocument(const Target& t, const Settings& s, size_t mb) {
  std::vector<double> runs;
  for (int i = 0; i < s.reps; i++) {
    auto r = startTarget(t, s.dir + "/target");
    if (!r) return -1;
    std::string uri = fmt::format("ipp://127.0.0.1:{}{}", r->port, t.path);
    double secs = sendLarge(r->port, t.path, ippMessage(IPP_OP_PRINT_JOB, uri, "application/octet-stream"), mb << 20);
    if (secs < 0) return -1;
    runs.push_back(static_cast<double>(mb) / secs);
  }
  return median(runs);
}

// MB/s of one document of `mb` MB sent to a fresh server of ours.
double oneBigDocument(const Settings& s, size_t mb, bool chunked, bool sealed = true) {
  const Target ours{"Tarnwey Print", "/ipp/print/hold", std::nullopt, false, sealed};
  auto r = startTarget(ours, s.dir + "/target");
  if (!r) return -1;
  std::string uri = fmt::format("ipp://127.0.0.1:{}{}", r->port, ours.path);
  double secs =
      sendLarge(r->port, ours.path, ippMessage(IPP_OP_PRINT_JOB, uri, "application/octet-stream"), mb << 20, chunked);
  return secs < 0 ? -1 : static_cast<double>(mb) / secs;
}

// MB/s of the same request into a sink that only counts the bytes: until
// the sink has read the last of them.
double senderAlone(size_t mb) {
  auto sink = tp::test::RawSink::start("127.0.0.1", 0, tp::test::RawSink::Mode::Count);
  if (!sink) return -1;
  const int port = (*sink)->port();
  const std::string path = "/ipp/print/hold";
  auto start = Clock::now();
  {
    Connection c(port);
    if (!c.ok() || !sendLargeRequest(c, port, path,
                                     ippMessage(IPP_OP_PRINT_JOB, "ipp://127.0.0.1" + path, "application/octet-stream"),
                                     mb << 20, false))
      return -1;
  }
  const auto limit = start + std::chrono::seconds(60);
  while ((*sink)->finishedCount() == 0) {
    if (Clock::now() > limit) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return static_cast<double>(mb) / std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of `dd if=/dev/zero bs=1M count=mb conv=fsync` into the scratch
// folder, timed from outside.
double ddSync(const Settings& s, size_t mb) {
  const std::string path = s.dir + "/dd.bin";
  bool ok = false;
  auto start = Clock::now();
  runCommand({"dd", "if=/dev/zero", "of=" + path, "bs=1M", fmt::format("count={}", mb), "conv=fsync"}, ok);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::unlink(path.c_str());
  return ok ? static_cast<double>(mb) / secs : -1;
}

// The one-minute load average.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double v = -1;
  in >> v;
  return v;
}

// The disk's own rate: mb MB written to a file of the scratch folder, in
// 1 MiB pieces, with or without a final fsync.
double diskRate(const Settings& s, size_t mb, bool sync) {
  std::vector<double> runs;
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < s.reps; i++) {
    std::string path = s.dir + "/disk.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto start = Clock::now();
    for (size_t k = 0; k < mb; k++) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return -1;
    }
    if (sync) ::fsync(fd);
    ::close(fd);
    runs.push_back(static_cast<double>(mb) / std::chrono::duration<double>(Clock::now() - start).count());
    ::unlink(path.c_str());
  }
  return median(runs);
}

// Milliseconds of one crash-safe replacement of a 4 KiB state file (write,
// fsync, rename, folder fsync), as the store does for every change: the
// median and the 99th percentile of 200.
std::pair<double, double> stateFileReplace(const Settings& s) {
  std::vector<double> ms;
  const std::string bytes(4096, 'x');
  for (int i = 0; i < 200; i++) {
    auto start = Clock::now();
    if (!tp::writeFileAtomic(s.dir + "/state.json", bytes, 0600)) return {-1, -1};
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// Requests per second of wrk POSTing Get-Printer-Attributes (all).
double attributesWithWrk(const Target& t, const Settings& s, int connections) {
  auto r = startTarget(t, s.dir + "/target");
  if (!r) return -1;
  const std::string body = s.dir + "/gpa.bin", script = s.dir + "/gpa.lua";
  std::string uri = fmt::format("ipp://127.0.0.1:{}{}", r->port, t.path);
  std::FILE* f = std::fopen(body.c_str(), "wb");
  std::string msg = ippMessage(IPP_OP_GET_PRINTER_ATTRIBUTES, uri, "");
  std::fwrite(msg.data(), 1, msg.size(), f);
  std::fclose(f);
  std::FILE* lua = std::fopen(script.c_str(), "w");
  std::fprintf(lua,
               "local f = assert(io.open(\"%s\", \"rb\"))\nwrk.method = \"POST\"\nwrk.body = f:read(\"*a\")\n"
               "f:close()\nwrk.headers[\"Content-Type\"] = \"application/ipp\"\n",
               body.c_str());
  std::fclose(lua);
  std::vector<double> runs;
  for (int i = 0; i < s.reps; i++) {
    bool ok;
    std::string out = runCommand({"wrk", "-t", std::to_string(std::min(connections, 2)), "-c",
                                  std::to_string(connections), "-d", s.quick ? "2s" : "3s", "-s", script,
                                  fmt::format("http://127.0.0.1:{}{}", r->port, t.path)},
                                 ok);
    size_t at = out.find("Requests/sec:");
    if (!ok || at == std::string::npos || out.find("Non-2xx") != std::string::npos) return -1;
    runs.push_back(std::atof(out.c_str() + at + 13));
  }
  return median(runs);
}

// ---- the table ----

std::string figure(double v, const char* unit) {
  if (v < 0) return "failed";
  if (v == 0) return "—";
  return fmt::format("{:.0f} {}", v, unit);
}

std::string ratio(double ours, double theirs) {
  if (ours <= 0 || theirs <= 0) return "—";
  return fmt::format("{:.2f}x", ours / theirs);
}

// ---- small requests, side by side (--small) ----

// One wrk run: requests per second and latency percentiles in ms (all
// negative when it failed or an answer was not 2xx).
struct WrkRun {
  double rps = -1, p50 = -1, p99 = -1;
};

// A percentile of wrk's "Latency Distribution" in ms ("99%" -> 1.23ms).
double wrkPercentile(const std::string& out, const char* label) {
  size_t at = out.find("Latency Distribution");
  if (at == std::string::npos || (at = out.find(label, at)) == std::string::npos) return -1;
  char* end = nullptr;
  double v = std::strtod(out.c_str() + at + std::strlen(label), &end);
  if (std::strncmp(end, "us", 2) == 0) return v / 1000;
  if (std::strncmp(end, "ms", 2) == 0) return v;
  if (*end == 's') return v * 1000;
  if (*end == 'm') return v * 60000;
  return -1;
}

WrkRun runWrk(const std::string& url, int connections, const std::string& duration,
              const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"wrk", "-t", std::to_string(std::min(connections, 2)), "-c",
                                   std::to_string(connections), "-d", duration, "--latency"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  bool ok;
  std::string out = runCommand(argv, ok);
  size_t at = out.find("Requests/sec:");
  if (!ok || at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk failed on %s:\n%s\n", url.c_str(), out.c_str());
    return {};
  }
  return {std::atof(out.c_str() + at + 13), wrkPercentile(out, "50%"), wrkPercentile(out, "99%")};
}

// A wrk script that POSTs one IPP message, written into dir under `name`.
std::string ippScript(const std::string& dir, const std::string& name, const std::string& msg) {
  const std::string body = dir + "/" + name + ".bin", script = dir + "/" + name + ".lua";
  std::ofstream(body, std::ios::binary) << msg;
  std::ofstream(script) << "local f = assert(io.open(\"" << body
                        << "\", \"rb\"))\nwrk.method = \"POST\"\nwrk.body = f:read(\"*a\")\nf:close()\n"
                           "wrk.headers[\"Content-Type\"] = \"application/ipp\"\n";
  return script;
}

// One row of the --small table: ours, cupsd's (or none) and the median of
// the per-round ratios (rounds alternate between the two).
struct SmallRow {
  std::string work;
  std::string ours, theirs, ratio;
};

std::string ms(double v) { return v < 0 ? "failed" : fmt::format("{:.2f} ms", v); }

// Get-Printer-Attributes with wrk, ours and cupsd's alternating round by
// round.
void attributeRows(const Settings& s, int oursPort, int cupsdPort, std::vector<SmallRow>& rows) {
  struct Kind {
    const char* label;
    const char* requested;
  };
  for (Kind k : {Kind{"all attributes", "all"}, Kind{"printer-state alone", "printer-state"}}) {
    const std::string oursUri = fmt::format("ipp://127.0.0.1:{}/ipp/print/hold", oursPort);
    const std::string theirUri = fmt::format("ipp://127.0.0.1:{}{}", cupsdPort, Cupsd::kPath);
    const std::string oursScript =
        ippScript(s.dir, "gpa-ours", ippMessage(IPP_OP_GET_PRINTER_ATTRIBUTES, oursUri, "", k.requested));
    const std::string theirScript =
        ippScript(s.dir, "gpa-cupsd", ippMessage(IPP_OP_GET_PRINTER_ATTRIBUTES, theirUri, "", k.requested));
    for (int c : {1, 8, 64}) {
      std::vector<double> o, t, ratios;
      for (int i = 0; i < s.reps; i++) {
        o.push_back(runWrk(fmt::format("http://127.0.0.1:{}/ipp/print/hold", oursPort), c, s.quick ? "2s" : "3s",
                           {"-s", oursScript})
                        .rps);
        t.push_back(runWrk(fmt::format("http://127.0.0.1:{}{}", cupsdPort, Cupsd::kPath), c, s.quick ? "2s" : "3s",
                           {"-s", theirScript})
                        .rps);
        ratios.push_back(o.back() > 0 && t.back() > 0 ? o.back() / t.back() : -1);
        std::fprintf(stderr, "GPA %s, %d connections, round %d: %.0f / %.0f req/s\n", k.label, c, i + 1, o.back(),
                     t.back());
      }
      rows.push_back({fmt::format("Get-Printer-Attributes, {}, {} connection{}", k.label, c, c > 1 ? "s" : ""),
                      figure(median(o), "req/s"), figure(median(t), "req/s"), fmt::format("{:.2f}x", median(ratios))});
    }
  }
}

// One client's durable Print-Job next to the disk's floor, round by round.
void durableRows(const Settings& s, int oursPort, std::vector<SmallRow>& rows) {
  const int jobs = s.quick ? 150 : 300;
  const std::string path = "/ipp/print/hold";
  Running r;
  r.port = oursPort;
  std::vector<double> floorRuns, pdf, raw, pdfRatio, rawRatio;
  for (int i = 0; i < std::max(3, s.reps + 2); i++) {
    floorRuns.push_back(diskFloor(s, jobs));
    pdf.push_back(hammer(oursPort, printJob(r, path), 1, jobs));
    raw.push_back(hammer(oursPort, printRaw(r, path), 1, jobs));
    pdfRatio.push_back(pdf.back() / floorRuns.back());
    rawRatio.push_back(raw.back() / floorRuns.back());
    std::fprintf(stderr, "durable round %d: floor %.0f, PDF %.0f, octet-stream %.0f jobs/s\n", i + 1,
                 floorRuns.back(), pdf.back(), raw.back());
  }
  rows.push_back({"disk floor (3 syncs a job), one job after another", figure(median(floorRuns), "jobs/s"), "", ""});
  rows.push_back({"Print-Job 1-page PDF, 1 client, against the floor", figure(median(pdf), "jobs/s"), "",
                  fmt::format("{:.2f} of the floor", median(pdfRatio))});
  rows.push_back({"Print-Job 2.4 KB octet-stream, 1 client, against the floor", figure(median(raw), "jobs/s"), "",
                  fmt::format("{:.2f} of the floor", median(rawRatio))});
}

// A held job file of `n` jobs of one person for the real program.
std::string personJobsFile(int n) {
  std::string out = "{\n \"next_id\": " + std::to_string(n + 1) + ",\n \"jobs\": [\n";
  std::string created = tp::formatTimeSeconds(tp::now() - std::chrono::minutes(30));
  for (int i = 1; i <= n; ++i) {
    out += fmt::format(
        R"(  {{"id": {0}, "queue": "office", "owner": "anna", "host": "10.0.0.5", "name": "Document number {0} of the quarter.pdf", "format": "application/pdf", "bytes": 48213, "pages": {1}, "copies": 1, "state": "held", "created": "{2}"}}{3})",
        i, 1 + i % 9, created, i == n ? "\n" : ",\n");
  }
  return out + " ]\n}";
}

// The release screen's list: GET /api/jobs of a signed-in person with 200
// held jobs, on the real program, with wrk at 8 and 64 connections.
void apiRows(const Settings& s, std::vector<SmallRow>& rows) {
  const std::string dir = s.dir + "/api";
  fs::create_directories(dir + "/spool");
  auto port = tp::test::freePort();
  if (!port) return;
  const std::string hashKey(64, '7');
  {
    std::ofstream(dir + "/tarnwey-print.json") << fmt::format(
        R"({{"site": "Bench", "listen": "127.0.0.1:{}", "tls_listen": "off", "spool_dir": "{}",
  "hash_key": "{}", "printers": [{{"id": "lobby", "name": "Lobby", "uri": "ipp://127.0.0.1:9/ipp/print"}}],
  "queues": [{{"name": "office", "mode": "hold"}}],
  "users": [{{"username": "anna", "name": "Anna Archer", "pin_hash": "{}"}}]}})",
        *port, dir + "/spool", hashKey, tp::hmacHex(*tp::hexDecode(hashKey), "pin", "1234"));
  }
  ::chmod((dir + "/tarnwey-print.json").c_str(), 0600);
  std::ofstream(dir + "/spool/jobs.json") << personJobsFile(200);
  Child server;
  if (!server.start({TP_SERVER_PROGRAM, "-config", dir + "/tarnwey-print.json"}, dir + "/server.log")) return;
  const std::string login = R"({"method":"pin","secret":"1234","printer":"lobby"})";
  std::string token;
  for (int i = 0; i < 200 && token.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Connection c(*port);
    int status;
    std::string body;
    if (!c.ok() || !c.send(fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                       "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                       login.size(), login)) ||
        !c.answer(status, body) || status != 200)
      continue;
    if (size_t at = body.find("\"token\":\""); at != std::string::npos) token = body.substr(at + 9, 48);
  }
  if (token.empty()) {
    std::fprintf(stderr, "api: no sign-in\n");
    return;
  }
  for (int c : {8, 64}) {
    std::vector<double> rps, p50, p99;
    for (int i = 0; i < s.reps; i++) {
      WrkRun w = runWrk(fmt::format("http://127.0.0.1:{}/api/jobs", *port), c, s.quick ? "2s" : "4s",
                        {"-H", "Authorization: Bearer " + token});
      rps.push_back(w.rps);
      p50.push_back(w.p50);
      p99.push_back(w.p99);
      std::fprintf(stderr, "GET /api/jobs, %d connections, round %d: %.0f req/s, p99 %.2f ms\n", c, i + 1, w.rps,
                   w.p99);
    }
    rows.push_back({fmt::format("GET /api/jobs, 200 held of the person, {} connections", c),
                    fmt::format("{}, p50 {}, p99 {}", figure(median(rps), "req/s"), ms(median(p50)), ms(median(p99))),
                    "", ""});
  }
}

// The --small run: the cost of small requests, ours next to cupsd
// (Debian's defaults) in one run.
int smallRun(Settings& s) {
  const double loadBefore = loadAverage();
  std::vector<SmallRow> rows;
  const Target ours{"Tarnwey Print", "/ipp/print/hold", std::nullopt};
  const Target cupsd{"cupsd default", Cupsd::kPath, false};
  {
    auto a = startTarget(ours, s.dir + "/ours");
    auto b = startTarget(cupsd, s.dir + "/cupsd");
    if (!a || !b) {
      std::fprintf(stderr, "could not start the servers\n");
      return 1;
    }
    attributeRows(s, a->port, b->port, rows);
    durableRows(s, a->port, rows);
  }
  apiRows(s, rows);
  // Memory at the largest held size: each server filled and loaded as in
  // the intake ladder.
  s.held = {0, s.held.empty() ? 5000 : s.held.back()};
  auto mine = intakeLadder(ours, s, 1 << 30);
  auto theirs = intakeLadder(cupsd, s, 1 << 30);
  if (!mine.empty() && !theirs.empty()) {
    const Step& m = mine.back();
    const Step& t = theirs.back();
    rows.push_back({fmt::format("resident memory at {} held (server alone)", m.held), figure(m.rss, "MB"),
                    figure(t.rss, "MB"), ratio(m.rss, t.rss)});
    rows.push_back({fmt::format("resident memory at {} held, child processes' RSS added", m.held),
                    fmt::format("{:.1f} MB", m.rss + m.children), fmt::format("{:.1f} MB", t.rss + t.children),
                    ratio(m.rss + m.children, t.rss + t.children)});
    rows.push_back({fmt::format("proportional set size at {} held, with child processes (shared pages counted once)",
                                m.held),
                    fmt::format("{:.1f} MB", m.groupPss), fmt::format("{:.1f} MB", t.groupPss),
                    ratio(m.groupPss, t.groupPss)});
  }
  std::printf("\n| Work | Tarnwey Print | cupsd default | ratio |\n|---|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s | %s |\n", r.work.c_str(), r.ours.c_str(), r.theirs.empty() ? "—" : r.theirs.c_str(),
                r.ratio.empty() ? "—" : r.ratio.c_str());
  std::printf("\nRounds alternate between the two servers; ratios are medians of the per-round ratios. Load average "
              "%.2f before, %.2f after (%u cores).\n",
              loadBefore, loadAverage(), std::thread::hardware_concurrency());
  fs::remove_all(s.dir);
  return 0;
}

// The --big run (see the top of the file).
int bigRun(const Settings& s, int rounds) {
  const size_t mb = 200;
  struct Series {
    const char* work;
    const char* unit;
    std::function<double()> fn;
    std::vector<double> values;
  };
  std::vector<Series> series = {
      {"our server, one 200 MB document (Content-Length)", "MB/s", [&] { return oneBigDocument(s, mb, false); }, {}},
      {"our server, one 200 MB document (Content-Length), unsealed", "MB/s",
       [&] { return oneBigDocument(s, mb, false, false); }, {}},
      {"our server, one 200 MB document (chunked, 1 MiB chunks)", "MB/s", [&] { return oneBigDocument(s, mb, true); },
       {}},
      {"the same sender into a counting sink", "MB/s", [&] { return senderAlone(mb); }, {}},
      {"dd bs=1M count=200 conv=fsync", "MB/s", [&] { return ddSync(s, mb); }, {}},
      {"our server, 2.4 KB octet-stream Print-Job, 1 client", "jobs/s",
       [&]() -> double {
         const Target ours{"Tarnwey Print", "/ipp/print/hold", std::nullopt};
         auto r = startTarget(ours, s.dir + "/target");
         return r ? hammer(r->port, printRaw(*r, ours.path), 1, 300) : -1;
       },
       {}},
      {"our server, 2.4 KB octet-stream Print-Job, 1 client, unsealed", "jobs/s",
       [&]() -> double {
         const Target ours{"Tarnwey Print", "/ipp/print/hold", std::nullopt, false, false};
         auto r = startTarget(ours, s.dir + "/target");
         return r ? hammer(r->port, printRaw(*r, ours.path), 1, 300) : -1;
       },
       {}},
  };
  const double loadBefore = loadAverage();
  for (int round = 0; round < rounds; round++) {
    for (auto& x : series) {
      x.values.push_back(x.fn());
      std::fprintf(stderr, "round %d, %s: %.0f %s (load %.2f)\n", round + 1, x.work, x.values.back(), x.unit,
                   loadAverage());
    }
  }
  const double loadAfter = loadAverage();
  std::printf("\n| Work | median of %d rounds |\n|---|---|\n", rounds);
  for (const auto& x : series) std::printf("| %s | %s |\n", x.work, figure(median(x.values), x.unit).c_str());
  const double dd = median(series[4].values);
  std::printf("\nOurs against dd conv=fsync: %.0f %% (Content-Length), %.0f %% (chunked); medians of the ratios "
              "in each round: %.0f %%, %.0f %%. Load average %.2f before, %.2f after.\n",
              100 * median(series[0].values) / dd, 100 * median(series[2].values) / dd,
              100 * [&] {
                std::vector<double> r;
                for (int i = 0; i < rounds; i++) r.push_back(series[0].values[i] / series[4].values[i]);
                return median(r);
              }(),
              100 * [&] {
                std::vector<double> r;
                for (int i = 0; i < rounds; i++) r.push_back(series[2].values[i] / series[4].values[i]);
                return median(r);
              }(),
              loadBefore, loadAfter);
  // Sealed against unsealed, round by round (the same moments of the machine).
  auto perRound = [&](size_t a, size_t b) {
    std::vector<double> r;
    for (int i = 0; i < rounds; i++) r.push_back(series[a].values[i] / series[b].values[i]);
    return 100 * median(r);
  };
  std::printf("Sealed against unsealed, medians of the ratios in each round: 200 MB %.0f %%, 2.4 KB intake %.0f %%.\n",
              perRound(0, 1), perRound(5, 6));
  fs::remove_all(s.dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && (std::strcmp(argv[1], "--serve") == 0 || std::strcmp(argv[1], "--serve-unsealed") == 0)) {
    tp::log::setSink([](std::string_view line) {
      // One write per line, as the real log; kept so that its cost counts.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    return serve(argv[2], argc >= 4 && std::strcmp(argv[3], "--dns-sd") == 0, std::strcmp(argv[1], "--serve") == 0);
  }
  Settings s;
  bool big = false, small = false;
  int rounds = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") s.quick = true;
    if (a == "--no-cupsd") s.cupsd = false;
    if (a == "--no-attrs") s.attrs = false;
    if (a == "--fill-by-ipp") s.seed = false;
    if (a == "--big") big = true;
    if (a == "--dns-sd") s.dnsSd = true;
    if (a == "--small") small = true;
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--dir" && i + 1 < argc) s.dir = argv[++i];
    if (a == "--durable-held-max" && i + 1 < argc) s.durableHeldMax = std::atoi(argv[++i]);
    if (a == "--held" && i + 1 < argc) {
      s.held.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        s.held.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
      std::sort(s.held.begin(), s.held.end());
    }
  }
  if (s.dir.empty()) {
    char tmpl[] = "/tmp/tp-bench-ipp-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    s.dir = tmpl;
  }
  if (big) return bigRun(s, rounds);
  if (small) return smallRun(s);
  const int scale = s.quick ? 4 : 1;

  std::unique_ptr<tp::test::MdnsLab> lab;
  if (s.dnsSd) {
    fs::create_directories(s.dir + "/mdns");
    auto entered = tp::test::MdnsLab::enter(s.dir + "/mdns");
    if (!entered) {
      std::fprintf(stderr, "--dns-sd: %s\n", entered.error().message().c_str());
      return 1;
    }
    lab = std::move(*entered);
  }
  // Ours sealed first: every ratio in the table is against it, the
  // unsealed one's included.
  std::vector<Target> targets = {{"Tarnwey Print", "/ipp/print/hold", std::nullopt, false, true},
                                 {"Tarnwey Print unsealed", "/ipp/print/hold", std::nullopt, false, false}};
  if (s.dnsSd) targets.push_back({"Tarnwey Print, dns_sd on", "/ipp/print/hold", std::nullopt, true, true});
  if (s.cupsd) {
    targets.push_back({"cupsd default", Cupsd::kPath, false});
    targets.push_back({"cupsd durable", Cupsd::kPath, true});
  }
  struct Row {
    std::string work;
    const char* unit;
    std::vector<double> values;  // per target
  };
  std::vector<Row> rows;
  auto measure = [&](const std::string& work, const char* unit, const std::function<double(const Target&)>& fn,
                     bool durableToo = true) {
    Row row{work, unit, {}};
    for (const auto& t : targets) {
      bool skip = t.cupsdDurable.value_or(false) && !durableToo;
      row.values.push_back(skip ? 0 : fn(t));
      std::fprintf(stderr, "%s, %s: %s\n", work.c_str(), t.name.c_str(), figure(row.values.back(), unit).c_str());
    }
    rows.push_back(row);
  };

  // The intake ladder: every target filled step by step.
  std::vector<std::vector<Step>> ladders;
  for (const auto& t : targets) {
    const int maxHeld = t.cupsdDurable.value_or(false) ? s.durableHeldMax : 1 << 30;
    ladders.push_back(intakeLadder(t, s, maxHeld));
  }
  const double floor1 = diskFloor(s, s.quick ? 200 : 500);
  for (int clients : {1, 8}) {
    for (size_t k = 0; k < s.held.size(); k++) {
      Row row{fmt::format("Print-Job 1-page PDF, {} client{}, {} held", clients, clients > 1 ? "s" : "", s.held[k]),
              "jobs/s",
              {}};
      for (const auto& l : ladders) row.values.push_back(k < l.size() ? (clients == 1 ? l[k].one : l[k].eight) : 0);
      rows.push_back(row);
    }
  }
  for (int clients : {1, 8}) {
    Row row{fmt::format("Print-Job 2.4 KB octet-stream (no page count), {} client{}, first size", clients,
                        clients > 1 ? "s" : ""),
            "jobs/s",
            {}};
    for (const auto& l : ladders) row.values.push_back(l.empty() ? 0 : clients == 1 ? l[0].raw : l[0].rawEight);
    rows.push_back(row);
  }
  for (size_t k = 0; k < s.held.size(); k++) {
    Row row{fmt::format("resident memory, {} held", s.held[k]), "MB", {}};
    for (const auto& l : ladders) row.values.push_back(k < l.size() ? l[k].rss : 0);
    rows.push_back(row);
  }
  const size_t mb = 200 / static_cast<size_t>(scale);
  measure(fmt::format("one {} MB document (octet-stream)", mb), "MB/s",
          [&](const Target& t) { return bigDocument(t, s, mb); }, false);
  for (int c : {1, 8, 64}) {
    if (!s.attrs) break;
    measure(fmt::format("Get-Printer-Attributes (all), wrk, {} connection{}", c, c > 1 ? "s" : ""), "req/s",
            [&](const Target& t) { return attributesWithWrk(t, s, c); }, false);
  }
  double disk = diskRate(s, mb, false), diskSync = diskRate(s, mb, true);
  auto [replaceMedian, replace99] = stateFileReplace(s);

  std::printf("\n| Work | %s |", targets[0].name.c_str());
  for (size_t i = 1; i < targets.size(); i++) std::printf(" %s | ratio |", targets[i].name.c_str());
  std::printf("\n|---|---|");
  for (size_t i = 1; i < targets.size(); i++) std::printf("---|---|");
  std::printf("\n");
  for (const auto& row : rows) {
    std::printf("| %s | %s |", row.work.c_str(), figure(row.values[0], row.unit).c_str());
    for (size_t i = 1; i < row.values.size(); i++) {
      std::printf(" %s | %s |", figure(row.values[i], row.unit).c_str(), ratio(row.values[0], row.values[i]).c_str());
    }
    std::printf("\n");
  }
  if (!ladders.empty()) {
    std::printf("\nOur store's open (clean stop, restart until it answers):");
    for (const auto& st : ladders[0]) std::printf(" %d held %.2f s;", st.held, st.openSeconds);
    std::printf("\nDisk floor, one job after another (2.4 KB document + fdatasync, folder fsync, 400-byte journal "
                "append + fdatasync): %.0f jobs/s; ours with 1 client at 0 held is %.0f%% of it.\n",
                floor1, ladders[0].empty() ? 0.0 : 100.0 * ladders[0][0].one / floor1);
    std::printf("Without the page count (octet-stream, 1 client): %.0f%% of the floor.\n",
                ladders[0].empty() ? 0.0 : 100.0 * ladders[0][0].raw / floor1);
    // The same in time: what a job takes beyond the floor's syncs
    // (hand-overs, parsing, the answer). Both move with the disk's speed,
    // which changes between the floor's run and ours on a shared disk.
    auto beyond = [&](double rate) { return rate > 0 && floor1 > 0 ? 1000.0 / rate - 1000.0 / floor1 : 0.0; };
    if (!ladders[0].empty()) {
      std::printf("Time a job takes beyond the floor (1 client, 0 held): %.2f ms (PDF), %.2f ms (octet-stream); "
                  "the floor's own: %.2f ms.\n",
                  beyond(ladders[0][0].one), beyond(ladders[0][0].raw), floor1 > 0 ? 1000.0 / floor1 : 0.0);
    }
  }
  std::printf("\nDisk, %zu MB in 1 MiB writes: %.0f MB/s, with a final fsync %.0f MB/s (medians of %d runs).\n", mb,
              disk, diskSync, s.reps);
  std::printf("A 4 KiB state file replaced crash-safe (write, fsync, rename, folder fsync): %.2f ms median, "
              "%.2f ms at the 99th percentile.\n",
              replaceMedian, replace99);
  fs::remove_all(s.dir);
  return 0;
}
