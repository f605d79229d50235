/*
 * Renders the queue advertisements as zone-file text. zoneRecords takes the ads that queueAds
 * derives from the configuration and the host name, and appends each record to one string through
 * a single formatting helper; zoneLabel and zoneText escape instance names and TXT strings on the
 * way. No state is kept between calls.
 */
#include "dnssd/records.h"

#include <fmt/format.h>

#include "dnssd/ads.h"

namespace tp::dnssd {

namespace {

bool plainLabelByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The SRV target: fully qualified when the name holds a dot.
std::string targetName(const std::string& host) {
  // An empty host has no dot and returns here, before back() could be called on it.
  if (host.find('.') == std::string::npos || host.back() == '.') return host;
  return host + ".";
}

}  // namespace

std::string zoneLabel(std::string_view label) {
  std::string out;
  for (unsigned char c : label) {
    if (plainLabelByte(c)) {
      out += static_cast<char>(c);
    } else {
      // Three decimal digits even for small values: byte 9 becomes \009. A dot in a queue name
      // becomes \046, so it does not split the label in two.
      out += fmt::format("\\{:03d}", c);
    }
  }
  return out;
}

std::string zoneText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string zoneRecords(const Config& cfg, const std::string& host) {
  std::string out =
      "; DNS-SD records of the Tarnwey Print queues, for the zone of the domain computers search\n"
      "; (names relative to the zone's origin). Paste them into the zone file and reload it.\n";
  std::vector<QueueAd> ads = queueAds(cfg, host);
  if (ads.empty()) {
    out += cfg.dnsSd ? "; No queue is announced: no queues, or the listeners take loopback addresses only.\n"
                     : "; No queue is announced: dns_sd is off in the configuration.\n";
    return out;
  }
  auto line = [&](const std::string& name, const char* type, const std::string& data) {
    out += fmt::format("{:<40} IN {:<4} {}\n", name, type, data);
  };
  // Computers that search the domain find its printers here.
  line("b._dns-sd._udp", "PTR", "@");
  line("lb._dns-sd._udp", "PTR", "@");
  const std::string target = targetName(host);
  for (const QueueAd& ad : ads) {
    out += "\n; " + ad.queue + "\n";
    for (const ServiceAd& s : ad.services) {
      // Only the queue's name is escaped; the type is appended as it stands, so its dots still
      // separate labels.
      const std::string instance = zoneLabel(ad.name) + "." + s.type;
      line(s.type, "PTR", instance);
      for (const auto& sub : s.subtypes) line(sub, "PTR", instance);
      line(instance, "SRV", fmt::format("0 0 {} {}", s.port, target));
      std::string txt;
      // Each string is quoted on its own: a=1 and b=2 become "a=1" "b=2", two strings of one TXT
      // record.
      for (const auto& t : s.txt) txt += (txt.empty() ? "" : " ") + zoneText(t);
      line(instance, "TXT", txt);
    }
  }
  return out;
}

}  // namespace tp::dnssd
