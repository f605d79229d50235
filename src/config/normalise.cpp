// Defaults and validation of a configuration, and the settings derived
// from it.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/ip.h"
#include "config/config.h"
#include "config/names.h"
#include "uri/uri.h"

namespace tp {

namespace {

Error invalid(std::string msg) { return Error(std::move(msg), ErrorKind::Invalid); }

// The shortest path naming the same file by lexical processing alone:
// repeated slashes, "." elements and "x/.." pairs removed; "." when empty.
std::string cleanPath(std::string_view p) {
  // Only the text is examined, never the disk. "/a//b/../c" collects a and b, drops b at "..",
  // then adds c, giving "/a/c".
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), so text ending in a slash gives one last empty part, which is
  // skipped like a doubled slash.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real name before it. In a relative path, leading ones stay:
      // "../../x" comes out unchanged, because the second ".." must not remove the first.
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

// Fills in defaults in place and stops at the first error. Ids are compared exactly, with no
// trimming or case folding, as printerById does.
Status checkPrinters(Config& c) {
  std::set<std::string> ids;
  for (size_t i = 0; i < c.printers.size(); i++) {
    PrinterCfg& p = c.printers[i];
    if (p.id.empty()) return invalid(fmt::format("printer {} has no id", i + 1));
    if (!ids.insert(p.id).second) return invalid(fmt::format("printer id {} is used twice", quote(p.id)));

    // The back-ends parse the address the same way: what is accepted here
    // can be reached.
    auto uri = parsePrinterUri(p.uri);
    if (!uri) return invalid(fmt::format("printer {}: {}", p.id, uri.error().message()));
    if (p.snmpHost.empty()) p.snmpHost = uri->host();
    if (p.community.empty()) p.community = "public";
    if (p.formats.empty()) p.formats = {"application/pdf"};

    if (p.releaseAccess) {
      // Stored trimmed and in lower case, so " Groups " becomes "groups"; a blank mode means
      // "all".
      std::string mode = lowerText(trimText(p.releaseAccess->mode));
      if (mode.empty()) mode = "all";
      p.releaseAccess->mode = mode;
      if (mode != "all" && mode != "groups")
        return invalid(fmt::format("printer {}: release_access mode must be all or groups", p.id));
    }
  }
  // A second pass, because an alternate may name a printer further down the list and ids is
  // complete only now.
  for (const PrinterCfg& p : c.printers)
    for (const std::string& alt : p.alternates)
      if (!ids.count(alt)) return invalid(fmt::format("printer {}: alternate {} is not a printer", p.id, quote(alt)));
  return {};
}

Status checkQueues(Config& c) {
  std::set<std::string> names;
  for (size_t i = 0; i < c.queues.size(); i++) {
    QueueCfg& q = c.queues[i];
    // The trimmed name is stored with its letter case kept; only the duplicate check below folds
    // case, so "Office" and "office " clash.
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
    // A hold queue may leave the printer empty; formatsFor then considers the release stations
    // instead. A printer that is named must exist in either mode.
    if (!q.printer.empty() && !c.printerById(q.printer))
      return invalid(fmt::format("queue {}: printer {} not found", q.name, quote(q.printer)));
  }
  return {};
}

// Usernames and aliases share one set in normUser form, since userByName matches both and returns
// the first hit. "SITE\Anna" therefore clashes with an alias "anna".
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

// Works in place: after an error, the fields already handled keep their new values, so the record
// should be used only on success.
Status Config::normalise(const ConfigRules& rules) {
  if (listen.empty()) listen = ":8631";
  // Zero and negative values mean the default of 12, while a value that is too large is refused
  // rather than cut down.
  if (holdHours < 1) holdHours = 12;
  if (holdHours > kMaxHoldHours)
    return invalid(fmt::format("hold_hours must be at most {} (ten years)", kMaxHoldHours));
  // The default spool lies beside the configuration file: "/etc/tp/config.json" gives
  // "/etc/tp/spool".
  if (spoolDir.empty()) spoolDir = cleanPath(joinPath(folderOf(path), "spool"));
  // 0 stands for the defaults (SpoolQuota::limits): the file keeps them
  // unwritten.
  if (spoolQuotaMb < 0) spoolQuotaMb = 0;
  if (spoolSharePercent < 0) spoolSharePercent = 0;
  if (spoolSharePercent > 100) return invalid("spool_share_percent must be at most 100");
  for (const std::string& a : metricsAllow) {
    if (!parseIp(a)) return invalid("metrics_allow " + quote(a) + " is not an IP address");
  }

  // Cleared first, so that a repeated run after hash_key was removed does not keep the old key.
  hashKey.clear();
  if (!hashKeyHex.empty()) {
    // The limit counts decoded bytes: 32 bytes are 64 hex digits.
    auto key = hexDecode(trimText(hashKeyHex));
    if (!key || key->size() < 32) return invalid("hash_key must be at least 32 bytes of hex");
    hashKey = std::move(*key);
  }

  if (scan.maxMB < 1) scan.maxMB = 50;
  if (scan.maxMB > kMaxScanMb) return invalid(fmt::format("scan max_mb must be at most {}", kMaxScanMb));
  // The directory settings are checked only when the caller supplies a rule; otherwise they pass
  // through unexamined.
  if (directoryJSON && rules.directory) {
    if (Status st = rules.directory(*directoryJSON); !st) return invalid("directory: " + st.error().message());
  }
  // With every method off nobody could log in, so that combination is read as "not set" and turns
  // all three on.
  if (!logins.card && !logins.pin && !logins.password) logins = {true, true, true};

  // Printers come before queues, because checkQueues looks up printers by id.
  if (Status s = checkPrinters(*this); !s) return s;
  if (Status s = checkQueues(*this); !s) return s;
  return checkUsers(*this);
}

// Applies the bounds again, so that a Config that never went through normalise still gives a
// usable period; here a large value is cut to the maximum instead of refused.
std::chrono::hours Config::holdPeriod() const {
  if (holdHours < 1) return std::chrono::hours(12);
  return std::chrono::hours(std::min(holdHours, kMaxHoldHours));
}

// No value means TLS is off. The trimmed lower-case copy serves only for the comparison, so " OFF
// " also disables it; any other address is returned as written.
std::optional<std::string> Config::tlsListenAddress() const {
  std::string t = lowerText(trimText(tlsListen));
  if (t.empty()) return ":8632";
  if (t == "-" || t == "off" || t == "none" || t == "false") return std::nullopt;
  return tlsListen;
}

// Without a file path, the parent of the spool folder stands in, mirroring the default spool
// location: "/var/tp/spool" gives "/var/tp".
std::string Config::confDir() const {
  if (!path.empty()) return folderOf(path);
  return dirName(cleanPath(spoolDir));
}

}  // namespace tp
