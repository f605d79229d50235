// One poller pass over a site of 50 printers of which 25 never answer: SNMP
// requests to them are swallowed (a UDP socket that never reads) and their
// print ports are closed. The 25 others are answered by one snmpd standing
// on all their loopback addresses. Prints the wall time of a pass, which
// must stay well under the 15 s poll period.
//
//   bench-status [--printers N] [--silent M] [--parallel P] [--passes K]
//
// Needs root (SNMP port 161) and snmpd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "status/poller.h"
#include "support/loopback.h"
#include "support/peers.h"
#include "support/temp_dir.h"

using namespace tp;

namespace {

int argInt(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

// A UDP socket on addr:161 that never reads: requests vanish.
int swallowSnmp(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(161);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("bind udp 161");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argInt(argc, argv, "--printers", 50);
  const int silent = argInt(argc, argv, "--silent", 25);
  const int parallel = argInt(argc, argv, "--parallel", SNMPPoller::Options{}.parallel);
  const int passes = argInt(argc, argv, "--passes", 3);
  if (::geteuid() != 0 || !test::missingProgram({"snmpd", "snmpget"}).empty()) {
    std::fprintf(stderr, "bench-status needs root (UDP port 161) and snmpd\n");
    return 1;
  }

  test::TempDir dir("bench-status");
  std::vector<std::unique_ptr<test::LoopbackAddress>> addrs;
  for (int i = 0; i < total; i++) addrs.push_back(std::make_unique<test::LoopbackAddress>());

  auto cfg = std::make_shared<Config>();
  std::vector<std::string> answering;
  std::vector<int> swallowers;
  std::map<std::string, bool> isSilent;
  // Silent and answering printers alternate in the configuration.
  std::vector<bool> quietAt(size_t(total), false);
  int left = silent;
  for (int i = 1; i < total && left > 0; i += 2, left--) quietAt[size_t(i)] = true;
  for (int i = total - 1; i >= 0 && left > 0; i--)
    if (!quietAt[size_t(i)]) quietAt[size_t(i)] = true, left--;
  for (int i = 0; i < total; i++) {
    const std::string& a = addrs[i]->str();
    bool quiet = quietAt[size_t(i)];
    PrinterCfg p;
    p.id = "p" + std::to_string(i);
    p.uri = "socket://" + a + ":9100";  // nothing listens there: closed
    p.snmpHost = a;
    p.community = "public";
    cfg->printers.push_back(p);
    isSilent[p.id] = quiet;
    if (quiet)
      swallowers.push_back(swallowSnmp(a));
    else
      answering.push_back(a);
  }
  auto agent = test::Snmpd::startOn(dir.file("snmp"), answering);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().message().c_str());
    return 1;
  }

  SNMPPoller::Options opts;
  opts.parallel = parallel;
  SNMPPoller poller([cfg] { return ConfigPtr(cfg); }, opts);
  std::stop_source stop;
  std::vector<double> secs;
  for (int k = 0; k < passes; k++) {
    auto t0 = std::chrono::steady_clock::now();
    poller.pollPass(stop.get_token());
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  int wrong = 0;
  for (const auto& p : cfg->printers) {
    std::string want = isSilent[p.id] ? "offline" : "ready";
    if (poller.Status(p.id).state != want) wrong++;
  }
  std::sort(secs.begin(), secs.end());
  std::printf("status pass: %d printers, %zu silent, %d checks at once\n", total, swallowers.size(), parallel);
  std::printf("  wall time per pass: median %.2f s, min %.2f s, max %.2f s over %d passes (period 15 s)\n",
              secs[secs.size() / 2], secs.front(), secs.back(), passes);
  std::printf("  one after another this would take about %.0f s (2 s x 2 tries per silent printer)\n",
              4.0 * double(swallowers.size()));
  std::printf("  statuses as expected: %s\n", wrong == 0 ? "yes" : "NO");
  for (int fd : swallowers) ::close(fd);
  return wrong == 0 ? 0 : 1;
}
