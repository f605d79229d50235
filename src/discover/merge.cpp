#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "discover/search.h"
#include "discover/targets.h"

namespace tp {

bool ipLess(const std::string& a, const std::string& b) {
  auto na = ipv4Of(a), nb = ipv4Of(b);
  if (na && nb) return *na < *nb;
  // Comparing numbers for some pairs and bytes for others is not an order
  // (9 < 10 numerically, "10" < "2z" < "9" as bytes), and sorting with it
  // is undefined; every IPv4 address therefore comes first.
  if (na || nb) return na.has_value();
  return a < b;
}

std::vector<DiscoveredPrinter> mergeDiscovered(const std::vector<DiscoveredPrinter>& installed,
                                               const std::vector<DiscoveredPrinter>& network) {
  std::vector<DiscoveredPrinter> out = network;
  std::map<std::string, size_t> byIp;
  for (size_t i = 0; i < out.size(); i++) byIp.emplace(out[i].ip, i);
  for (const DiscoveredPrinter& q : installed) {
    auto it = byIp.find(q.ip);
    if (it == byIp.end()) {
      byIp.emplace(q.ip, out.size());
      out.push_back(q);
      continue;
    }
    DiscoveredPrinter& p = out[it->second];
    p.source = "both";
    p.windowsQueue = q.windowsQueue;
    if (p.make.empty()) p.make = q.make;
    if (p.model.empty()) p.model = q.model;
    if (q.port9100) p.port9100 = true;
  }
  std::sort(out.begin(), out.end(), [](const DiscoveredPrinter& a, const DiscoveredPrinter& b) { return ipLess(a.ip, b.ip); });
  return out;
}

}  // namespace tp
