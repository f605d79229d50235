// The network phase of the printer search over a /22 (1021 addresses) and,
// side by side, a /24 (253), each inside network namespaces made here with
// three answering addresses (raw ports 9100) and all others silent: wall
// time against the 60 s bound, peak threads, peak memory, and packets sent
// per address (counted on the server namespace's bridge: SYNs and the ARP
// requests for silent addresses). Needs root; never touches this machine's
// own networks.
//   bench-discover [rounds]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_common.h"
#include "discover/net_prober.h"
#include "discover/search.h"
#include "discover/targets.h"
#include "support/netns_lab.h"

using namespace std::chrono;
using tp::test::NetnsLab;

namespace {

long statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  return -1;
}

// Packets the server namespace's bridge has sent (from `ip -s`, which
// asks the kernel inside the namespace).
long bridgeTxPackets(const std::string& ns) {
  const std::string out = "/tmp/tp-discover-bench-" + std::to_string(::getpid()) + ".ip";
  auto rc = NetnsLab::run(ns, {{"ip", "-s", "-o", "link", "show", "br0"}, {}, out}, milliseconds(5000));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  if (!rc.ok()) return -1;
  // "...    TX: bytes  packets  errors ...\    <bytes> <packets> ..."
  auto at = all.find("TX:");
  if (at == std::string::npos) return -1;
  auto nl = all.find('\\', at);
  if (nl == std::string::npos) return -1;
  std::istringstream nums(all.substr(nl + 1));
  long bytes = 0, packets = -1;
  nums >> bytes >> packets;
  return packets;
}

struct Figures {
  size_t targets = 0, found = 0;
  double seconds = 0;
  long peakThreads = 0, peakKiB = 0, packets = 0;
};

Figures searchIn(NetnsLab& lab) {
  Figures f;
  // This thread enters the lab for the search only: the threads the search
  // starts are in there with it; everything else stays outside.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int inLab = ::open(("/run/netns/" + lab.serverNs()).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || inLab < 0) {
    std::fprintf(stderr, "cannot open the namespaces\n");
    std::exit(1);
  }
  auto enter = [&](int fd) {
    if (::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
  };
  enter(inLab);
  auto targets = tp::probeTargets(tp::interfaceAddresses());
  auto prober = tp::netProber();
  enter(home);
  f.targets = targets.size();

  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    for (int i = 0; i < 20000 && !done; i++) {  // at most 200 s
      peak = std::max(peak.load(), statusField("Threads"));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  long tx0 = bridgeTxPackets(lab.serverNs());
  enter(inLab);
  auto t0 = steady_clock::now();
  auto found = tp::probeNetwork({}, *prober, targets);
  f.seconds = duration<double>(steady_clock::now() - t0).count();
  enter(home);
  done = true;
  sampler.join();
  ::close(inLab);
  ::close(home);
  f.found = found.size();
  f.peakThreads = peak;
  f.peakKiB = statusField("VmHWM");
  f.packets = bridgeTxPackets(lab.serverNs()) - tx0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::printf("printer search, network phase (3 answering addresses, the rest silent); %d round(s)\n", rounds);
  for (int prefix : {24, 22}) {
    auto lab = NetnsLab::create(3, prefix);
    if (!lab) {
      std::printf("skipped: %s\n", lab.error().message().c_str());
      return 0;
    }
    for (int i = 1; i <= 3; i++) {
      if (!(*lab)->start((*lab)->printerNs(i), {{"socat", "-u", "TCP-LISTEN:9100,fork,reuseaddr", "OPEN:/dev/null"}, {}, ""})) {
        std::printf("socat did not start\n");
        return 1;
      }
    }
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<double> secs;
    Figures last;
    for (int r = 0; r < rounds; r++) {
      last = searchIn(**lab);
      secs.push_back(last.seconds);
    }
    std::printf("/%d: %zu addresses, %zu found, wall %.2f s (median; %.0f%% of the 60 s bound), peak threads %ld, "
                "peak resident %ld KiB, %.2f packets per address\n",
                prefix, last.targets, last.found, tpbench::median(secs), 100 * tpbench::median(secs) / 60, last.peakThreads,
                last.peakKiB, last.targets ? double(last.packets) / double(last.targets) : 0.0);
  }
  return 0;
}
