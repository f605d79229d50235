#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "discover/makers.h"
#include "discover/targets.h"
#include "installed/installed.h"
#include "uri/uri.h"

namespace tp {

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(2);

// The canonical text of an address literal, or nullopt.
std::optional<std::string> canonicalAddress(const std::string& host) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  return std::nullopt;
}

std::string textOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string lookupHost(const std::string& host) {
  if (host.empty()) return "";
  if (auto a = canonicalAddress(host)) return *a;
  // getaddrinfo_a, so that a slow name server costs at most the limit.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  gaicb req{};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  gaicb* list[] = {&req};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return "";
  timespec ts{std::chrono::duration_cast<std::chrono::seconds>(kLookupLimit).count(), 0};
  const gaicb* wait[] = {&req};
  int rc = gai_suspend(wait, 1, &ts);
  if (rc != 0 && gai_error(&req) == EAI_INPROGRESS) {
    // Not answered in time: cancel, and wait for the resolver to let go of
    // the request (it is on this stack) before returning.
    if (gai_cancel(&req) != EAI_CANCELED) {
      while (gai_error(&req) == EAI_INPROGRESS) gai_suspend(wait, 1, nullptr);
    }
  }
  std::string first4, first;
  if (gai_error(&req) == 0 && req.ar_result) {
    for (addrinfo* i = req.ar_result; i; i = i->ai_next) {
      std::string t = textOf(i->ai_addr);
      if (t.empty()) continue;
      if (first.empty()) first = t;
      if (i->ai_family == AF_INET && first4.empty()) first4 = t;
    }
  }
  if (req.ar_result) freeaddrinfo(req.ar_result);
  return first4.empty() ? first : first4;
}

std::set<std::string> ownAddresses() {
  std::set<std::string> own = {"localhost", "127.0.0.1", "::1"};
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) own.insert(asciiLower(name));
  for (const InterfaceAddress& a : interfaceAddresses()) own.insert(a.address);
  return own;
}

std::vector<DiscoveredPrinter> fromInstalled(const std::vector<InstalledPrinter>& list, const HostLookup& lookup) {
  std::vector<DiscoveredPrinter> out;
  std::set<std::string> seen;
  for (const InstalledPrinter& q : list) {
    std::string ip = lookup ? lookup(q.host) : lookupHost(q.host);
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
    std::string scheme;
    if (auto u = Uri::parse(q.uri)) scheme = u->scheme();
    p.ipp = scheme == "ipp" || scheme == "ipps";
    p.port9100 = scheme == "socket";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tp
