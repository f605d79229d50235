// The server's counters, read by GET /metrics in the Prometheus text
// format (version 0.0.4).
//
// Counting is a relaxed atomic add on a slot fixed at compile time: no
// lock, no allocation, no look-up by name, so the hooks in the other units
// cost nothing worth measuring on their hot paths. Every label value comes
// from a fixed table here (IPP operation names, route families, status
// classes, sign-in methods), never from a request, so no user name, card
// hash or document name can appear in the output.
//
// Threads: every function may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tp::metrics {

class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Durations in fixed buckets (upper bounds in seconds, kBounds).
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,   0.25,   0.5,   1,    2.5,   10};
  void observe(std::chrono::nanoseconds d);
  // The count of the bucket i (not cumulative); i == kBounds.size() is +Inf.
  uint64_t bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sumSeconds() const { return static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNs_{0};
};

// The families of HTTP routes (the phone page /p/ is the panel's).
enum class Route { Ipp, Api, Panel, Metrics, Other, Count };
Route routeOf(std::string_view path);

// Sign-in methods and outcomes.
enum class SignInMethod { Card, Pin, Password, Count };  // a directory password counts as a password
enum class SignInOutcome { Ok, Refused, Braked, Count };

// Portal configuration pulls.
enum class PullOutcome { Changed, NotModified, Failed, Count };

// Scan deliveries.
enum class ScanKind { Folder, Email, Cloud, Count };

// The background loops whose heartbeat /healthz checks.
enum class Loop { StatusPoller, ExpirySweep, PortalSync, DirectorySync, PrinterSearch, Count };

// --- Hooks: one call each where the thing happens. ---

// An IPP request answered: its operation code and status code.
void ippRequest(int operation, int status);
// A print job taken in and the bytes of its document.
void jobReceived(uint64_t bytes);
// Job state changes that end or release a job: "sending" (released),
// "printed", "failed", "expired". Other states are not counted.
void jobEntered(std::string_view state);
// An HTTP request answered: its path, status code and time taken.
void httpRequest(std::string_view path, int status, std::chrono::nanoseconds took);
void signIn(SignInMethod m, SignInOutcome o);
// A person or an address locked out by a brake.
void lockout();
void portalPull(PullOutcome o);
void scanDelivered(ScanKind k, bool ok);
// A store save (write and sync) and its time.
void storeSave(std::chrono::nanoseconds took);
// A held document that did not decrypt when it was to be sent (its job
// failed, the document kept).
void documentUndecryptable();
// A background loop finished a pass.
void beat(Loop l);

// --- Reading. ---

// Values read when /metrics is asked for.
struct Gauges {
  std::map<std::string, int64_t> jobsByState;      // every job state, 0 when none
  std::map<std::string, int64_t> printersByState;  // "ready", "fault", ...
};

// The whole exposition: the counters, histograms and gauges, the age of
// the last successful portal pull, and the process's resident memory and
// open file descriptors (from /proc/self).
std::string render(const Gauges& g);

// Seconds since the loop's last beat; -1 before its first.
double sinceBeat(Loop l);

// Clears every counter (tests, while no hook runs).
void resetForTests();

}  // namespace tp::metrics
