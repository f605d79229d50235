// What the queues announce by DNS-SD: for every queue, one service
// instance "<queue> @ <site>" with an _ipp._tcp service on the plain
// listener and an _ipps._tcp service on the TLS listener (when it is on),
// each with the subtypes driverless clients browse for (_universal, _print)
// and a TXT record in the printing conventions, built from what the queue
// really offers. The same records serve the multicast announcements and the
// unicast zone-file records of `dns-sd-records`.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace tp::dnssd {

// One service of an instance: its type, port and TXT strings ("key=value").
struct ServiceAd {
  std::string type;                   // "_ipp._tcp" or "_ipps._tcp"
  uint16_t port = 0;
  std::vector<std::string> subtypes;  // "_universal._sub._ipp._tcp", ...
  std::vector<std::string> txt;
  bool operator==(const ServiceAd&) const = default;
};

// The instance one queue announces.
struct QueueAd {
  std::string queue;  // the queue's name
  std::string name;   // the instance name, at most 63 bytes
  std::vector<ServiceAd> services;
  bool operator==(const QueueAd&) const = default;
};

// The ports the listeners of a configuration take, 0 for a listener that
// is off, unreadable, or bound to loopback only (nobody else could reach
// it, so it is not announced).
struct AnnouncedPorts {
  uint16_t plain = 0;
  uint16_t tls = 0;
};
AnnouncedPorts announcedPorts(const Config& cfg);

// The instance name: "<queue> @ <site>", the queue alone without a site;
// cut at a character boundary to the 63 bytes a DNS label holds.
std::string instanceName(const std::string& queue, const std::string& site);

// The release screen's address for the adminurl key: "/panel/" on
// public_url when set to an address other computers reach (not loopback
// or localhost), else on "http://<host>:<plain port>" ("" when the
// plain listener is not announced).
std::string adminUrl(const Config& cfg, const std::string& host);

// The TXT strings of a queue, in this order: txtvers=1, qtotal=1,
// rp=ipp/print/<queue, percent-encoded>, ty, product, note=<site>,
// pdl=<the queue's formats, comma-separated>, URF (only when the queue
// offers image/urf), UUID (the queue's printer-uuid without "urn:uuid:"),
// TLS=1.2 (only when tls), Color=T/F, Duplex=T, kind=document, adminurl
// (left out when empty). A string longer than the 255 bytes DNS allows is
// cut at a character boundary (pdl: at a whole format).
std::vector<std::string> txtRecord(const Config& cfg, const QueueCfg& queue, bool tls, const std::string& admin);

// Every queue's instance, in the configuration's order: none when dns_sd
// is off or neither listener is announced. host names this computer in
// adminurl (see adminUrl).
std::vector<QueueAd> queueAds(const Config& cfg, const std::string& host);

}  // namespace tp::dnssd
