/*
 * Turns installed queues into search records, resolving each queue's host to an address that also
 * serves as the duplicate key. List order matters, since the first queue for a machine wins.
 * Look-ups run one after another, so slow hosts add up.
 */
#include <chrono>

#include "base/format.h"
#include "base/resolve.h"
#include "base/text.h"
#include "discover/makers.h"
#include "installed/installed.h"
#include "platform/host.h"
#include "uri/uri.h"

namespace tp {

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(2);

}  // namespace

std::string lookupHost(const std::string& host) {
  if (host.empty()) return "";
  auto addrs = resolveHost(host, kLookupLimit);
  if (!addrs || addrs->empty()) return "";
  for (const std::string& a : *addrs) {
    // Only IPv6 text contains a colon, so this picks the first IPv4 address.
    if (a.find(':') == std::string::npos) return a;
  }
  return addrs->front();
}

std::set<std::string> ownAddresses() {
  std::set<std::string> own = {"localhost", "127.0.0.1", "::1"};
  if (std::string name = hostName(); !name.empty()) own.insert(asciiLower(name));
  for (const InterfaceAddress& a : interfaceAddresses()) own.insert(a.address);
  return own;
}

std::vector<DiscoveredPrinter> fromInstalled(const std::vector<InstalledPrinter>& list, const HostLookup& lookup) {
  std::vector<DiscoveredPrinter> out;
  std::set<std::string> seen;
  for (const InstalledPrinter& q : list) {
    std::string ip = lookup ? lookup(q.host) : lookupHost(q.host);
    // Without an address the lower-cased host is the key, so unresolved "PRN1" and "prn1" still
    // count as one machine.
    std::string key = ip.empty() ? asciiLower(q.host) : ip;
    if (!seen.insert(key).second) continue;
    DiscoveredPrinter p;
    p.ip = ip.empty() ? q.host : ip;
    p.uri = q.uri;
    p.name = cleanText(q.queue, 200);
    p.source = "windows";
    p.windowsQueue = q.queue;
    p.make = makeOf({q.driver, q.queue});
    p.model = modelOf(q.driver.empty() ? q.queue : q.driver);
    // Stays empty when the URI does not parse, leaving both flags below false, as lpd does.
    std::string scheme;
    if (auto u = Uri::parse(q.uri)) scheme = u->scheme();
    p.ipp = scheme == "ipp" || scheme == "ipps";
    p.port9100 = scheme == "socket";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tp
