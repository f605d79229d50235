/*
 * Keeps the process's running counts in one shared set of atomics and prints them as Prometheus
 * text. A hook turns an event into array indexes (an enum value, a status class, a matched state
 * name) and updates that slot; render later walks the same arrays beside the name tables, so the
 * order of a table is what ties a count to its label. Heartbeats and the last good pull are kept
 * as steady-clock times and become ages only when read. Job and printer states come from the
 * caller, while memory and descriptor figures are read from /proc during the call.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

namespace tp::metrics {

namespace {

using SteadyNs = std::atomic<int64_t>;

// Steady rather than wall clock, so setting the system time cannot distort an age. A value is
// useful only as a difference from another one taken here.
int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// IPP operations by code (RFC 8011 and the job extensions); others count
// as "other".
constexpr std::array<const char*, 0x13> kOps{
    nullptr,        nullptr,       "Print-Job",   "Print-URI",         "Validate-Job",
    "Create-Job",   "Send-Document", "Send-URI",  "Cancel-Job",        "Get-Job-Attributes",
    "Get-Jobs",     "Get-Printer-Attributes", "Hold-Job", "Release-Job", "Restart-Job",
    nullptr,        "Pause-Printer", "Resume-Printer", "Purge-Jobs"};
// Codes 0 to 18 index kOps directly, so slot 19 is free for the operations without a name.
constexpr size_t kOpSlots = kOps.size() + 1;  // the last: other
constexpr std::array<const char*, 4> kIppClasses{"successful", "client-error", "server-error", "other"};
// The names stand in the order of the enum, whose values index them. A value added before Count
// without a name here still compiles and leaves a null pointer at the end of the table; the same
// holds for the other tables sized by a Count.
constexpr std::array<const char*, static_cast<size_t>(Route::Count)> kRoutes{"ipp", "api", "panel", "metrics",
                                                                             "other"};
constexpr std::array<const char*, 5> kHttpClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<const char*, static_cast<size_t>(SignInMethod::Count)> kMethods{"card", "pin", "password"};
constexpr std::array<const char*, static_cast<size_t>(SignInOutcome::Count)> kOutcomes{"ok", "refused", "braked"};
constexpr std::array<const char*, static_cast<size_t>(PullOutcome::Count)> kPulls{"changed", "not_modified",
                                                                                  "failed"};
constexpr std::array<const char*, static_cast<size_t>(ScanKind::Count)> kScans{"folder", "email", "cloud"};
// jobEntered matches these by text, and the position of a match picks the metric in render's
// finals table, so both lists must keep the same order.
constexpr std::array<const char*, 4> kFinalStates{"sending", "printed", "failed", "expired"};

// The array sizes come from the name tables and enums, so a new label value gets its slot by
// itself. The two kinds of time have different marks for "not yet": -1 for lastGoodPull, 0 for a
// beat.
struct Registry {
  Counter jobsReceived, bytesReceived, lockouts, undecryptable;
  std::array<Counter, kFinalStates.size()> jobStates;
  std::array<std::array<Counter, kIppClasses.size()>, kOpSlots> ipp;
  std::array<std::array<Counter, kHttpClasses.size()>, kRoutes.size()> http;
  std::array<Histogram, kRoutes.size()> httpLatency;
  std::array<std::array<Counter, kOutcomes.size()>, kMethods.size()> signIns;
  std::array<Counter, kPulls.size()> pulls;
  SteadyNs lastGoodPull{-1};
  std::array<std::array<Counter, 2>, kScans.size()> scans;
  Histogram storeSave;
  std::array<SteadyNs, static_cast<size_t>(Loop::Count)> beats{};
};

// Never destroyed: hooks may run while the process exits.
std::atomic<Registry*> current{new Registry()};

// The acquire load pairs with the exchange in resetForTests, so a thread that sees a new registry
// also sees it fully built.
Registry& reg() { return *current.load(std::memory_order_acquire); }

// Returns an index into kIppClasses. 0x0000 to 0x00ff is successful, 0x0406 gives client-error,
// and whatever lies outside the three ranges, such as 0x0300 or a negative value, counts as other.
size_t ippClass(int status) {
  if (status >= 0 && status < 0x100) return 0;
  if (status >= 0x400 && status < 0x500) return 1;
  if (status >= 0x500 && status < 0x600) return 2;
  return 3;
}

// Call it once per metric name, ahead of that metric's samples: the text format allows only one
// HELP and one TYPE line for a name.
void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Prometheus buckets are cumulative while Histogram stores separate ones, so the sum is built up
// here: stored counts 1, 0, 2 come out as 1, 1, 3. The loop runs one step past kBounds to write
// the +Inf bucket. Labels come without braces, as in route="ipp", because le has to join them
// inside the same pair.
void histogram(std::string& out, std::string_view name, std::string_view labels, const Histogram& h) {
  uint64_t cumulative = 0;
  std::string sep = labels.empty() ? "" : ",";
  for (size_t i = 0; i <= Histogram::kBounds.size(); i++) {
    cumulative += h.bucket(i);
    std::string le = i < Histogram::kBounds.size() ? fmt::format("{}", Histogram::kBounds[i]) : "+Inf";
    out += fmt::format("{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep, le, cumulative);
  }
  // Without labels the sum and count lines carry no braces at all; the bucket lines always have
  // them because of le.
  std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
  out += fmt::format("{}_sum{} {}\n{}_count{} {}\n", name, braces, h.sumSeconds(), name, braces, h.count());
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. An unreadable file gives 0 instead of failing the whole output.
int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Counts the entries of the descriptor folder except "." and "..". Listing it opens a descriptor
// that appears in the list too, which the return takes off again.
int64_t openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  int64_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n - 1;  // the folder's own descriptor
}

}  // namespace

// Finds the first bound that is not below the duration; a time equal to a bound belongs to that
// bucket, as le means "at most". 3 ms passes 0.001 and 0.0025 and lands in bucket 2 (0.005); 11 s
// passes all twelve bounds and lands in bucket 12, +Inf.
void Histogram::observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) i++;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // The sum is unsigned, so a negative duration is added as 0; cast directly it would wrap to a
  // huge number.
  sumNs_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
}

// The slash at the end of a prefix matters: "/ipp/x" is Ipp, but "/ipp" alone is Other. The
// metrics paths must match exactly.
Route routeOf(std::string_view path) {
  if (path.starts_with("/ipp/")) return Route::Ipp;
  if (path.starts_with("/api/")) return Route::Api;
  if (path == "/" || path.starts_with("/panel") || path.starts_with("/p/")) return Route::Panel;
  if (path == "/metrics" || path == "/healthz") return Route::Metrics;
  return Route::Other;
}

// The range check comes first so that the table is never read out of bounds. Code 15 is in range
// but has no name, so it shares the last slot with codes such as 0 or 0x4001.
void ippRequest(int operation, int status) {
  size_t op = operation > 0 && static_cast<size_t>(operation) < kOps.size() && kOps[static_cast<size_t>(operation)]
                  ? static_cast<size_t>(operation)
                  : kOpSlots - 1;
  reg().ipp[op][ippClass(status)].add();
}

void jobReceived(uint64_t bytes) {
  reg().jobsReceived.add();
  reg().bytesReceived.add(bytes);
}

void jobEntered(std::string_view state) {
  for (size_t i = 0; i < kFinalStates.size(); i++)
    if (state == kFinalStates[i]) reg().jobStates[i].add();
}

// 404 gives index 3, "4xx". A status outside 100 to 599 is counted under "5xx", which keeps the
// index within the table.
void httpRequest(std::string_view path, int status, std::chrono::nanoseconds took) {
  const size_t r = static_cast<size_t>(routeOf(path));
  const size_t c = status >= 100 && status < 600 ? static_cast<size_t>(status / 100 - 1) : 4;
  reg().http[r][c].add();
  reg().httpLatency[r].observe(took);
}

void signIn(SignInMethod m, SignInOutcome o) { reg().signIns[static_cast<size_t>(m)][static_cast<size_t>(o)].add(); }
void lockout() { reg().lockouts.add(); }

// An unchanged configuration also counts as a good pull, since the portal answered; only a failure
// lets the age keep growing.
void portalPull(PullOutcome o) {
  reg().pulls[static_cast<size_t>(o)].add();
  if (o != PullOutcome::Failed) reg().lastGoodPull.store(steadyNow(), std::memory_order_relaxed);
}

// Index 0 is a success and 1 a failure, the order in which render names them.
void scanDelivered(ScanKind k, bool ok) { reg().scans[static_cast<size_t>(k)][ok ? 0 : 1].add(); }
void storeSave(std::chrono::nanoseconds took) { reg().storeSave.observe(took); }
void documentUndecryptable() { reg().undecryptable.add(); }
void beat(Loop l) { reg().beats[static_cast<size_t>(l)].store(steadyNow(), std::memory_order_relaxed); }

// The -1 sets a loop that has not yet beaten apart from one that has just done so, which gives a
// value near 0. A caller comparing against a maximum age must handle it first.
double sinceBeat(Loop l) {
  int64_t at = reg().beats[static_cast<size_t>(l)].load(std::memory_order_relaxed);
  if (at == 0) return -1;
  return static_cast<double>(steadyNow() - at) / 1e9;
}

std::string render(const Gauges& g) {
  Registry& r = reg();
  std::string out;
  header(out, "tarnwey_jobs", "Jobs in the store by state.", "gauge");
  for (const auto& [state, n] : g.jobsByState) out += fmt::format("tarnwey_jobs{{state=\"{}\"}} {}\n", state, n);
  header(out, "tarnwey_jobs_received_total", "Print jobs taken in by the IPP queues.", "counter");
  out += fmt::format("tarnwey_jobs_received_total {}\n", r.jobsReceived.value());
  header(out, "tarnwey_received_bytes_total", "Document bytes taken in by the IPP queues.", "counter");
  out += fmt::format("tarnwey_received_bytes_total {}\n", r.bytesReceived.value());
  const std::array<std::pair<const char*, const char*>, kFinalStates.size()> finals{{
      {"tarnwey_jobs_released_total", "Jobs handed to a printer (a release, or a move to another printer)."},
      {"tarnwey_jobs_printed_total", "Jobs a printer reported printed."},
      {"tarnwey_jobs_failed_total", "Jobs that failed."},
      {"tarnwey_jobs_expired_total", "Held jobs that expired unreleased."},
  }};
  // Pairs finals[i] with jobStates[i], so a job entering "sending" is shown as
  // tarnwey_jobs_released_total.
  for (size_t i = 0; i < finals.size(); i++) {
    header(out, finals[i].first, finals[i].second, "counter");
    out += fmt::format("{} {}\n", finals[i].first, r.jobStates[i].value());
  }
  header(out, "tarnwey_ipp_requests_total", "IPP requests by operation and status class.", "counter");
  for (size_t op = 0; op < kOpSlots; op++) {
    // Codes without a name are skipped; ippRequest never counts under them, so nothing is lost.
    const char* name = op < kOps.size() ? kOps[op] : "other";
    if (!name) continue;
    for (size_t c = 0; c < kIppClasses.size(); c++)
      if (uint64_t v = r.ipp[op][c].value())
        out += fmt::format("tarnwey_ipp_requests_total{{operation=\"{}\",status=\"{}\"}} {}\n", name, kIppClasses[c], v);
  }
  header(out, "tarnwey_http_requests_total", "HTTP requests by route and status class.", "counter");
  for (size_t rt = 0; rt < kRoutes.size(); rt++)
    for (size_t c = 0; c < kHttpClasses.size(); c++)
      if (uint64_t v = r.http[rt][c].value())
        out += fmt::format("tarnwey_http_requests_total{{route=\"{}\",code=\"{}\"}} {}\n", kRoutes[rt], kHttpClasses[c], v);
  header(out, "tarnwey_http_request_duration_seconds", "Time from a request's headers to its answer, by route.",
         "histogram");
  for (size_t rt = 0; rt < kRoutes.size(); rt++)
    histogram(out, "tarnwey_http_request_duration_seconds", fmt::format("route=\"{}\"", kRoutes[rt]), r.httpLatency[rt]);
  header(out, "tarnwey_printers", "Configured printers by state.", "gauge");
  for (const auto& [state, n] : g.printersByState) out += fmt::format("tarnwey_printers{{state=\"{}\"}} {}\n", state, n);
  header(out, "tarnwey_sign_ins_total", "Sign-ins by method and outcome.", "counter");
  // Unlike the IPP and HTTP counts, these are printed at 0 too, so all nine combinations are there
  // from the first reading.
  for (size_t m = 0; m < kMethods.size(); m++)
    for (size_t o = 0; o < kOutcomes.size(); o++)
      out += fmt::format("tarnwey_sign_ins_total{{method=\"{}\",outcome=\"{}\"}} {}\n", kMethods[m], kOutcomes[o],
                         r.signIns[m][o].value());
  header(out, "tarnwey_lockouts_total", "Sign-in attempts refused by a brake (a person, an address or all PIN attempts locked out).", "counter");
  out += fmt::format("tarnwey_lockouts_total {}\n", r.lockouts.value());
  header(out, "tarnwey_portal_pulls_total", "Configuration pulls from the portal by outcome.", "counter");
  for (size_t p = 0; p < kPulls.size(); p++)
    out += fmt::format("tarnwey_portal_pulls_total{{outcome=\"{}\"}} {}\n", kPulls[p], r.pulls[p].value());
  // The age is left out until a first good pull, as there is no time to measure from; a server
  // that never pulls shows no such metric.
  if (int64_t at = r.lastGoodPull.load(std::memory_order_relaxed); at >= 0) {
    header(out, "tarnwey_portal_last_pull_age_seconds", "Seconds since the last successful configuration pull.",
           "gauge");
    out += fmt::format("tarnwey_portal_last_pull_age_seconds {:.3f}\n", static_cast<double>(steadyNow() - at) / 1e9);
  }
  header(out, "tarnwey_scans_total", "Scan deliveries by kind and outcome.", "counter");
  for (size_t k = 0; k < kScans.size(); k++)
    for (size_t ok = 0; ok < 2; ok++)
      out += fmt::format("tarnwey_scans_total{{kind=\"{}\",outcome=\"{}\"}} {}\n", kScans[k], ok == 0 ? "ok" : "failed",
                         r.scans[k][ok].value());
  header(out, "tarnwey_store_save_duration_seconds", "Time to write and sync a change of the job store.", "histogram");
  histogram(out, "tarnwey_store_save_duration_seconds", "", r.storeSave);
  header(out, "tarnwey_documents_undecryptable_total",
         "Held documents that did not decrypt when they were to be sent (the job failed, the document was kept).",
         "counter");
  out += fmt::format("tarnwey_documents_undecryptable_total {}\n", r.undecryptable.value());
  header(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
  out += fmt::format("process_resident_memory_bytes {}\n", residentBytes());
  header(out, "process_open_fds", "Number of open file descriptors.", "gauge");
  out += fmt::format("process_open_fds {}\n", openFds());
  return out;
}

// No hook may run meanwhile (tests call it between their cases).
void resetForTests() { delete current.exchange(new Registry(), std::memory_order_acq_rel); }

}  // namespace tp::metrics
