// Defaults and validation of a configuration, and the settings derived
// from it.
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/names.h"
#include "config/url.h"

namespace tp {

namespace {

Error invalid(std::string msg) { return Error(std::move(msg), ErrorKind::Invalid); }

// The shortest path naming the same file by lexical processing alone:
// repeated slashes, "." elements and "x/.." pairs removed; "." when empty.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The folder holding the configuration file ("." when there is no path).
std::string folderOf(const std::string& path) { return path.empty() ? "." : dirName(cleanPath(path)); }

// A host that can name a machine: text, without control characters. The
// percent-decoded host of "ipp://%FF/" or "ipp://a%00b/" is neither.
bool usableHost(const std::string& host) {
  if (host.empty() || !utf8::valid(host)) return false;
  for (unsigned char ch : host)
    if (ch < 0x20 || ch == 0x7F) return false;
  return true;
}

Status checkPrinters(Config& c) {
  std::set<std::string> ids;
  for (size_t i = 0; i < c.printers.size(); i++) {
    PrinterCfg& p = c.printers[i];
    if (p.id.empty()) return invalid(fmt::format("printer {} has no id", i + 1));
    if (!ids.insert(p.id).second) return invalid(fmt::format("printer id {} is used twice", quote(p.id)));

    auto uri = parseUri(p.uri);
    const bool schemeOk = uri && (uri->scheme == "ipp" || uri->scheme == "ipps" || uri->scheme == "socket" ||
                                  uri->scheme == "http" || uri->scheme == "https");
    // A port without a host ("socket://:9100") names no machine: it would
    // send to this computer, so it is refused like a missing host.
    if (!schemeOk || uri->hostPort.empty() || !usableHost(uri->host))
      return invalid(fmt::format("printer {}: uri must be ipp://, ipps:// or socket://host:port", p.id));
    if (p.snmpHost.empty()) p.snmpHost = uri->host;
    if (p.community.empty()) p.community = "public";
    if (p.formats.empty()) p.formats = {"application/pdf"};

    if (p.releaseAccess) {
      std::string mode = lowerText(trimText(p.releaseAccess->mode));
      if (mode.empty()) mode = "all";
      p.releaseAccess->mode = mode;
      if (mode != "all" && mode != "groups")
        return invalid(fmt::format("printer {}: release_access mode must be all or groups", p.id));
    }
  }
  for (const PrinterCfg& p : c.printers)
    for (const std::string& alt : p.alternates)
      if (!ids.count(alt)) return invalid(fmt::format("printer {}: alternate {} is not a printer", p.id, quote(alt)));
  return {};
}

Status checkQueues(Config& c) {
  std::set<std::string> names;
  for (size_t i = 0; i < c.queues.size(); i++) {
    QueueCfg& q = c.queues[i];
    q.name = std::string(trimText(q.name));
    if (q.name.empty() || q.name.find_first_of("/?#") != std::string::npos)
      return invalid(fmt::format("queue {} needs a name without / ? #", i + 1));
    if (!names.insert(lowerText(q.name)).second)
      return invalid(fmt::format("queue {} is listed twice", quote(q.name)));
    if (q.mode.empty()) q.mode = "hold";
    if (q.mode != "hold" && q.mode != "direct")
      return invalid(fmt::format("queue {}: mode must be hold or direct", q.name));
    if (q.mode == "direct" && q.printer.empty())
      return invalid(fmt::format("queue {}: a direct queue needs a printer", q.name));
    if (!q.printer.empty() && !c.printerById(q.printer))
      return invalid(fmt::format("queue {}: printer {} not found", q.name, quote(q.printer)));
  }
  return {};
}

Status checkUsers(const Config& c) {
  std::set<std::string> seen;
  auto note = [&](const std::string& name) -> Status {
    std::string n = normUser(name);
    if (n.empty()) return invalid("a user has an empty username");
    if (!seen.insert(n).second) return invalid(fmt::format("username {} belongs to two people", quote(name)));
    return {};
  };
  for (const UserCfg& u : c.users) {
    if (Status s = note(u.username); !s) return s;
    for (const std::string& a : u.aliases)
      if (Status s = note(a); !s) return s;
  }
  return {};
}

}  // namespace

Status Config::normalise() {
  if (listen.empty()) listen = ":8631";
  if (holdHours < 1) holdHours = 12;
  if (spoolDir.empty()) spoolDir = cleanPath(joinPath(folderOf(path), "spool"));

  hashKey.clear();
  if (!hashKeyHex.empty()) {
    auto key = hexDecode(trimText(hashKeyHex));
    if (!key || key->size() < 32) return invalid("hash_key must be at least 32 bytes of hex");
    hashKey = std::move(*key);
  }

  if (scan.maxMb < 1) scan.maxMb = 50;
  // The directory settings are checked by the directory unit when it reads
  // them.
  if (!logins.card && !logins.pin && !logins.password) logins = {true, true, true};

  if (Status s = checkPrinters(*this); !s) return s;
  if (Status s = checkQueues(*this); !s) return s;
  return checkUsers(*this);
}

std::optional<std::string> Config::tlsListenAddress() const {
  std::string t = lowerText(trimText(tlsListen));
  if (t.empty()) return ":8632";
  if (t == "-" || t == "off" || t == "none" || t == "false") return std::nullopt;
  return tlsListen;
}

std::string Config::confDir() const {
  if (!path.empty()) return folderOf(path);
  return dirName(cleanPath(spoolDir));
}

}  // namespace tp
