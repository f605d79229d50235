// The queues' DNS-SD records for a site's own DNS server (unicast DNS-SD),
// for networks that multicast does not reach: the same instances and TXT
// records as the multicast announcements (ads.h), written as zone-file
// lines with names relative to the zone's origin.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace tp::dnssd {

// A name's labels in zone-file form: every byte that is not a letter,
// digit, '-' or '_' as \DDD ("office @ Site" -> "office\032\064\032Site").
std::string zoneLabel(std::string_view label);

// A TXT string in zone-file form: in double quotes, '"' and '\' escaped,
// bytes outside printable ASCII as \DDD.
std::string zoneText(std::string_view text);

// The records of every queue the configuration announces: the browsing
// pointers of the domain (b._dns-sd._udp, lb._dns-sd._udp), and per
// service a PTR from the service type and from each subtype to the
// instance, its SRV (priority 0, weight 0, the listener's port, target
// host) and its TXT. host is the server's name: a name with a dot is
// written fully qualified (a trailing dot added), one without is taken as
// relative to the zone. Starts with comment lines that say how to use
// them; with no queue announced, the comments say why.
std::string zoneRecords(const Config& cfg, const std::string& host);

}  // namespace tp::dnssd
