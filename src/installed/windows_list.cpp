/*
 * Reads a JSON list of Windows printers and ports and turns it into the printers that can be
 * reached over the network. Printers are joined to ports by lower-cased port name, and the port
 * record or the port name then yields a host and a print URI. Connections, virtual queues and
 * hosts in the caller's own set are left out. The regular expressions are shared, built once and
 * then only read.
 */
#include <re2/re2.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/json_reader.h"
#include "installed/installed.h"

namespace tp {

namespace {

struct Patterns {
  // Matches anywhere in the text, so a driver called "Acme Fax v2" is caught by "fax" alone.
  RE2 virtualQueue{R"((?i)(pdf|onenote|xps|fax|send to|snagit|adobe|cutepdf|microsoft print|document writer|tarnwey))"};
  RE2 ipInName{R"((?:^|[_\-:])((?:\d{1,3}\.){3}\d{1,3})(?:$|[_\-:]))"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The type stays a raw JSON value because it may be text or a number; it points into the parsed
// document, which must outlive the record.
struct WinPrinter {
  std::string name, portName, driverName;
  const boost::json::value* type = nullptr;
};

struct WinPort {
  std::string name, hostAddress, description;
  PortNumber number;
};

// A list that reads from a single record as well as from a list of them;
// null or absent is empty.
std::vector<const boost::json::value*> oneOrMany(const boost::json::value* v) {
  // The pointers refer into the caller's document and are valid only as long as it is.
  std::vector<const boost::json::value*> out;
  if (!v || v->is_null()) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) out.push_back(&e);
  } else {
    out.push_back(v);
  }
  return out;
}

// Type 1 and the word "Connection" in any letter case mean the same; an absent type counts as a
// local printer.
bool isConnection(const boost::json::value* type) {
  if (!type) return false;
  if (type->is_string()) return asciiLower(std::string_view(type->get_string())) == "connection";
  if (type->is_int64()) return type->get_int64() == 1;
  if (type->is_uint64()) return type->get_uint64() == 1;
  if (type->is_double()) return type->get_double() == 1.0;
  return false;
}

bool isIpAddress(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// The port number of a standard TCP/IP port: 9100 unless the record gives
// a number from 1 to 65535 (its integer part) or a decimal text.
int portNumberOf(const PortNumber& n) {
  if (n.number && *n.number > 0 && *n.number < 65536) return int(std::trunc(*n.number));
  if (n.text) {
    std::string_view t = *n.text;
    // Nine digits at most keep std::stoi within int. "0515" gives 515, while "70000" passes here,
    // fails the range test and ends as 9100.
    if (!t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string_view::npos) {
      int v = std::stoi(std::string(t));
      if (v > 0 && v < 65536) return v;
    }
  }
  return 9100;
}

}  // namespace

// Builds the patterns ahead of the first query, which would otherwise pay for compiling them.
void compileInstalledPatterns() { (void)patterns(); }

bool isVirtualQueue(std::string_view name, std::string_view driver) {
  return RE2::PartialMatch(name, patterns().virtualQueue) || RE2::PartialMatch(driver, patterns().virtualQueue);
}

// Only text that inet_pton reads as IPv6 can gain brackets: "fe80::1" becomes "[fe80::1]", while
// names, IPv4 addresses and hosts already in brackets come back unchanged.
std::string hostForUri(const std::string& host) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && !IN6_IS_ADDR_V4MAPPED(&a6)) return "[" + host + "]";
  return host;
}

// Tries the host address, then a URI as port name, then an address within the name; the first that
// yields a host wins. Two empty strings mean that no network address was found.
std::pair<std::string, std::string> portTarget(const std::string& portName, const std::string& hostAddress,
                                               const PortNumber& portNumber) {
  // A standard TCP/IP port.
  std::string host(trimSpace(hostAddress));
  if (!host.empty()) {
    int port = portNumberOf(portNumber);
    // The address goes into the URI in URI form (an IPv6 address in
    // brackets) for every scheme, so that each URI parses.
    if (port == 515) return {host, "lpd://" + hostForUri(host) + "/"};
    if (port == 631) return {host, "ipp://" + hostForUri(host) + "/ipp/print"};
    return {host, fmt::format("socket://{}:{}", hostForUri(host), port)};
  }
  // A port named by a URI.
  std::string name(trimSpace(portName));
  if (auto target = ippTarget(name); !target.first.empty()) return target;
  // An address inside the port name ("IP_10.0.0.5").
  std::string found;
  if (RE2::PartialMatch(name, patterns().ipInName, &found) && isIpAddress(found))
    return {found, "socket://" + found + ":9100"};
  return {"", ""};
}

Result<std::vector<InstalledPrinter>> parseWindowsPrinters(std::string_view output, const std::set<std::string>& own) {
  std::string_view text = trimSpace(output);
  // The byte order mark is no JSON and would fail the parse; input that holds nothing else counts
  // as an empty list, not an error.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<InstalledPrinter> out;
  if (text.empty()) return out;

  auto doc = json::parse(text);
  if (!doc) return doc.error().wrap("printer list: ");
  json::ObjectReader top(*doc, "winPrinterList");
  std::vector<WinPrinter> printers;
  std::map<std::string, WinPort> ports;
  auto readPrinters = [&]() -> Status {
    for (const auto* v : oneOrMany(top.get("printers"))) {
      json::ObjectReader r(*v, "winPrinter");
      WinPrinter p;
      r.text("Name", p.name);
      r.text("PortName", p.portName);
      r.text("DriverName", p.driverName);
      p.type = r.get("Type");
      // One unreadable record fails the whole list, so a caller never gets a partial one.
      if (Status st = r.status(); !st) return st;
      printers.push_back(std::move(p));
    }
    for (const auto* v : oneOrMany(top.get("ports"))) {
      json::ObjectReader r(*v, "winPort");
      WinPort p;
      r.text("Name", p.name);
      r.text("PrinterHostAddress", p.hostAddress);
      r.text("Description", p.description);
      if (const auto* n = r.get("PortNumber")) {
        if (n->is_number()) p.number.number = n->to_number<double>();
        else if (n->is_string()) p.number.text = std::string(n->get_string());
      }
      if (Status st = r.status(); !st) return st;
      // Of port names that differ only in letter case, the last one read wins.
      ports[asciiLower(p.name)] = std::move(p);
    }
    return top.status();
  };
  if (Status st = readPrinters(); !st) return st.error().wrap("printer list: ");

  for (const WinPrinter& p : printers) {
    if (isConnection(p.type) || p.name.starts_with("\\\\")) continue;
    if (isVirtualQueue(p.name, p.driverName)) continue;
    WinPort port;
    // Without a matching port record the host address stays empty, and portTarget goes by the port
    // name alone.
    if (auto it = ports.find(asciiLower(p.portName)); it != ports.end()) port = it->second;
    auto [host, uri] = portTarget(p.portName, port.hostAddress, port.number);
    // The host is lower-cased before the lookup, so own must hold lower-case entries.
    if (host.empty() || own.count(asciiLower(host))) continue;
    out.push_back({p.name, host, uri, p.driverName});
  }
  return out;
}

}  // namespace tp
