// The directory's costs against a real slapd on loopback, in one run:
//   - a full read of 10,000 people over StartTLS (paged, 500 a page):
//     time, the growth of peak memory, the report's size before and after
//     gzip;
//   - directory sign-ins per second (search as the service account, then
//     a bind as the person, each on a connection of its own) with 1 and 8
//     clients, beside bare connections (StartTLS and one bind) per second
//     as the floor of what one sign-in costs.
// Prints medians; the machine is shared, so compare figures within a run.
//   bench-directory [people (10000)] [seconds per sign-in measurement (5)]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench_common.h"
#include "directory/directory.h"
#include "directory/directory_sync.h"
#include "support/process.h"
#include "support/slapd.h"
#include "support/temp_dir.h"
#include "sync/frame.h"

using namespace std::chrono;
using tp::test::Slapd;

namespace {

double secondsSince(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

// Operations per second of op run by `clients` threads for `secs`; the
// failures are counted.
double perSecond(int clients, double secs, const std::function<bool(int)>& op, long& failures) {
  std::atomic<long> done{0}, failed{0};
  const auto until = steady_clock::now() + duration<double>(secs);
  const auto start = steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++)
    threads.emplace_back([&, c] {
      for (int i = 0; steady_clock::now() < until && i < 1000000; i++) {
        if (op(c * 1000000 + i)) done++;
        else failed++;
      }
    });
  for (auto& t : threads) t.join();
  failures = failed;
  return static_cast<double>(done) / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int people = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double secs = argc > 2 ? std::atof(argv[2]) : 5;
  tp::log::setSink([](std::string_view) {});
  tp::test::TempDir dir("bench-directory");
  const auto loadStart = steady_clock::now();
  auto slapd = Slapd::start(dir.file("slapd"), {true, people});
  if (!slapd) {
    std::fprintf(stderr, "slapd: %s\n", slapd.error().message().c_str());
    return 1;
  }
  std::printf("slapd with %d more people ready in %.1f s\n", people, secondsSince(loadStart));
  ::setenv("LDAPTLS_CACERT", (*slapd)->caFile().c_str(), 1);

  tp::DirectoryCfg d;
  d.url = (*slapd)->ldapUrl();
  d.baseDN = Slapd::kBase;
  d.bindDN = Slapd::kServiceDn;
  d.bindPassword = Slapd::kServicePassword;
  d.cardAttr = "cardNumber";
  if (!d.normalise()) return 1;

  // 1. The full read.
  std::vector<double> times;
  size_t read = 0, json = 0, gz = 0;
  long peakGrowth = 0;
  for (int run = 0; run < 3; run++) {
    tp::test::resetPeakResident(::getpid());
    const long before = tp::test::procStatusKiB(::getpid(), "VmHWM");
    const auto t = steady_clock::now();
    tp::DirectoryRead r = tp::searchDirectory(d);
    const std::string body = tp::directoryReportJson(tp::now(), d, r);
    times.push_back(secondsSince(t));
    if (r.error) {
      std::fprintf(stderr, "read: %s\n", r.error->message().c_str());
      return 1;
    }
    peakGrowth = std::max(peakGrowth, tp::test::procStatusKiB(::getpid(), "VmHWM") - before);
    read = r.people.size();
    json = body.size();
    auto packed = tp::gzipBytes(body);
    gz = packed ? packed->size() : 0;
  }
  std::printf("full read of %zu people: median %.3f s (3 runs); peak memory +%ld KiB; report %zu bytes, gzip %zu bytes\n",
              read, tpbench::median(times), peakGrowth, json, gz);

  // 2. Sign-ins per second, beside bare connections.
  const std::vector<std::string> who = {"alice", "bob", "dave", "erin"};
  for (int clients : {1, 8}) {
    long failedBare = 0, failedSignIn = 0;
    double bare = perSecond(clients, secs, [&](int) {
      auto c = tp::dialTLSOrPlain(d.url, false, tp::LdapLimits{});
      return c && c->simpleBind(d.bindDN, d.bindPassword);
    }, failedBare);
    double signIns = perSecond(clients, secs, [&](int i) {
      return tp::directoryLogin(who[static_cast<size_t>(i) % who.size()], Slapd::kPassword, d).ok();
    }, failedSignIn);
    std::printf("%d client(s): %.1f sign-ins/s (%ld failed); bare StartTLS+bind %.1f/s (%ld failed); ratio %.2f\n",
                clients, signIns, failedSignIn, bare, failedBare, bare > 0 ? signIns / bare : 0);
  }
  return 0;
}
