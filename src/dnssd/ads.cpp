/*
 * Builds the DNS-SD records of the queues from the configuration. queueAds drives the rest: it
 * finds the ports worth announcing, works out one admin address for all queues, then gives each
 * queue an instance with a service and TXT record per announced listener. Each text is kept within
 * its DNS size limit without splitting a character.
 */
#include "dnssd/ads.h"

#include <algorithm>
#include <charconv>

#include "base/ip.h"
#include "base/format.h"
#include "base/utf8.h"
#include "http/address.h"
#include "ipp/attrs.h"
#include "uri/uri.h"

namespace tp::dnssd {

namespace {

constexpr size_t kMaxLabel = 63;   // one DNS label: the instance name
constexpr size_t kMaxString = 255; // one TXT string
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kMakeAndModel = "Tarnwey Print";
// The release screen's path on the server's address.
constexpr const char* kReleaseScreen = "/panel/";

// The longest prefix of s within max bytes that does not split a character.
std::string cutAt(std::string_view s, size_t max) {
  // Steps through whole characters and stops before the one that would pass max, so the result may
  // be a few bytes shorter than max.
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t len = 1;
    utf8::decode(s, end, len);
    if (end + len > max) break;
    end += len;
  }
  return std::string(s.substr(0, end));
}

bool isLoopbackHost(const std::string& host) {
  // An empty host counts as loopback, which lets adminUrl turn down a public address without a
  // host; portOf has to exempt it.
  return host.empty() || asciiLower(host) == "localhost" || isLoopbackIp(host);
}

// The port of a listen address, 0 when it is off, unreadable or loopback.
uint16_t portOf(const std::optional<std::string>& address) {
  if (!address) return 0;
  auto hp = http::splitHostPort(*address);
  if (!hp) return 0;
  const auto& [host, portText] = *hp;
  // A listen address without a host, such as ":8631", is not bound to loopback and stays
  // announced.
  if (!host.empty() && isLoopbackHost(host)) return 0;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number, so "8631x" gives 0. Reading into a wider type lets 70000 be
  // refused instead of wrapping into a valid port.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

// pdl: the queue's formats, as many whole ones as fit.
std::string pdlValue(const Config& cfg, const QueueCfg& queue) {
  std::vector<std::string> formats;
  // Repeated formats are dropped and the first mention keeps its place, so the order decides which
  // ones survive the size limit.
  for (const auto& f : cfg.formatsFor(queue))
    if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
  if (formats.empty()) formats.emplace_back(kOctetStream);
  std::string out = "pdl=";
  bool first = true;
  for (const auto& f : formats) {
    // The size includes "pdl=" and the comma to come. The first format that does not fit ends the
    // list, even if a shorter one follows.
    if (out.size() + f.size() + (first ? 0 : 1) > kMaxString) break;
    if (!first) out += ',';
    out += f;
    first = false;
  }
  return out;
}

bool offers(const Config& cfg, const QueueCfg& queue, std::string_view format) {
  auto formats = cfg.formatsFor(queue);
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// The services of one instance: which listener, which type.
struct Kind {
  const char* type;
  bool tls;
  // Says which field of AnnouncedPorts holds this service's port, so queueAds can treat both
  // listeners in one loop.
  uint16_t AnnouncedPorts::*port;
};
constexpr Kind kKinds[] = {
    {"_ipp._tcp", false, &AnnouncedPorts::plain},
    {"_ipps._tcp", true, &AnnouncedPorts::tls},
};
// The subtypes driverless clients browse for: AirPrint-style clients look
// for _universal, others for _print.
constexpr const char* kSubtypes[] = {"_universal", "_print"};

}  // namespace

AnnouncedPorts announcedPorts(const Config& cfg) {
  const std::string plain = cfg.listen.empty() ? ":8631" : cfg.listen;
  return {portOf(plain), portOf(cfg.tlsListenAddress())};
}

std::string instanceName(const std::string& queue, const std::string& site) {
  std::string s(trimSpace(site));
  // The queue comes first, so a cut shortens the site before it touches the queue's name. A site
  // of spaces only counts as none.
  return cutAt(s.empty() ? queue : queue + " @ " + s, kMaxLabel);
}

std::string adminUrl(const Config& cfg, const std::string& host) {
  std::string base(trimSpace(cfg.publicURL));
  // A public address on loopback serves this computer only.
  if (auto u = Uri::parse(base); !u || isLoopbackHost(u->host())) base.clear();
  if (base.empty()) {
    const uint16_t port = announcedPorts(cfg).plain;
    if (port == 0 || host.empty()) return "";
    base = "http://" + http::joinHostPort(host, std::to_string(port));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The path brings its own leading slash, so trailing ones were stripped from the base to avoid a
  // double one.
  return base + kReleaseScreen;
}

std::vector<std::string> txtRecord(const Config& cfg, const QueueCfg& queue, bool tls, const std::string& admin) {
  std::vector<std::string> txt = {
      "txtvers=1",
      "qtotal=1",
      "rp=ipp/print/" + percentEncodeSegment(queue.name),
      std::string("ty=") + kMakeAndModel,
      std::string("product=(") + kMakeAndModel + ")",
      "note=" + std::string(trimSpace(cfg.site)),
      pdlValue(cfg, queue),
  };
  if (offers(cfg, queue, "image/urf")) {
    std::string urf = "URF=";
    // "URF=" is 4 bytes long, so a longer text already holds a value and needs a comma.
    for (const char* v : kUrfSupported) urf += std::string(urf.size() > 4 ? "," : "") + v;
    txt.push_back(urf);
  }
  // Takes the site as configured, not trimmed as in the note. Changing the site or the queue's
  // name changes the input of the UUID.
  txt.push_back("UUID=" + uuidFrom(cfg.site + "/" + queue.name));
  if (tls) txt.emplace_back("TLS=1.2");
  txt.push_back(std::string("Color=") + (queueHasColour(cfg, queue) ? "T" : "F"));
  // Every queue takes two-sided jobs (its sides-supported).
  txt.emplace_back("Duplex=T");
  txt.emplace_back("kind=document");
  if (!admin.empty()) txt.push_back("adminurl=" + admin);
  // The pdl string already fits and passes unchanged.
  for (auto& s : txt) s = cutAt(s, kMaxString);
  return txt;
}

// The announcer compares these records by value to decide what to withdraw and publish again, so
// anything that varies between calls with an unchanged configuration would make it republish
// queues.
std::vector<QueueAd> queueAds(const Config& cfg, const std::string& host) {
  std::vector<QueueAd> ads;
  if (!cfg.dnsSd) return ads;
  const AnnouncedPorts ports = announcedPorts(cfg);
  // Past this point at least one port is set, so no instance ends up without services.
  if (ports.plain == 0 && ports.tls == 0) return ads;
  const std::string admin = adminUrl(cfg, host);
  for (const auto& q : cfg.queues) {
    QueueAd ad{q.name, instanceName(q.name, cfg.site), {}};
    for (const Kind& k : kKinds) {
      const uint16_t port = ports.*k.port;
      if (port == 0) continue;
      ServiceAd s{k.type, port, {}, txtRecord(cfg, q, k.tls, admin)};
      for (const char* sub : kSubtypes) s.subtypes.push_back(std::string(sub) + "._sub." + k.type);
      ad.services.push_back(std::move(s));
    }
    ads.push_back(std::move(ad));
  }
  return ads;
}

}  // namespace tp::dnssd
