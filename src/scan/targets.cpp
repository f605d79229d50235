// Who may send scans, and where a recipient address leads.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/ip.h"
#include "scan/gmime.h"
#include "scan/scan.h"

namespace tp {

namespace {

constexpr std::array<std::string_view, 4> kCloudKinds = {"onedrive", "sharepoint", "google_drive", "dropbox"};

// The bare address of "Name <a@b>", "<a@b>" or "a@b": parsed as one RFC 5322
// address; when that fails, the text without leading and trailing < and >.
std::string bareAddress(const std::string& text) {
  if (auto parsed = parseMailbox(text)) return *parsed;
  // For example "<<jane@x>" becomes "jane@x". Text made only of brackets gives an empty string,
  // which scanTargetFor rejects for its missing "@".
  size_t b = text.find_first_not_of("<>");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of("<>");
  return text.substr(b, e - b + 1);
}

}  // namespace

Admission scanAdmission(const Config& cfg, const std::string& address, const KnownAddresses& known) {
  const auto& allowed = cfg.scan.allowedFrom;
  // A non-empty list decides alone: a printer's address that is not on it is refused.
  if (!allowed.empty()) {
    return std::find(allowed.begin(), allowed.end(), address) != allowed.end() ? Admission::Allowed
                                                                                : Admission::Refused;
  }
  bool pending = false;
  for (const PrinterCfg& p : cfg.printers) {
    if (p.snmpHost == address) return Admission::Allowed;
    if (p.snmpHost.empty()) continue;
    auto addresses = known(p.snmpHost);
    if (!addresses) {
      // Noted rather than returned, because a later printer may still match. A host given as an IP
      // address never counts as pending; otherwise strangers would be told to try again instead of
      // being refused. An empty list is a finished look-up and leaves pending alone.
      pending = pending || !parseIp(p.snmpHost);  // an address needs no look-up
      continue;
    }
    if (std::find(addresses->begin(), addresses->end(), address) != addresses->end()) return Admission::Allowed;
  }
  return pending ? Admission::NotKnownYet : Admission::Refused;
}

bool isCloudKind(std::string_view kind) {
  return std::find(kCloudKinds.begin(), kCloudKinds.end(), kind) != kCloudKinds.end();
}

// The pointer leads into cfg, so it is valid only while that configuration is kept alive;
// scanTargetFor copies the entry out. An entry with the right key but an unknown kind or no id is
// passed over, and a later one may match.
const ScanDestination* cloudDestination(const Config& cfg, std::string_view key) {
  for (const ScanDestination& d : cfg.scan.destinations) {
    if (asciiEqualFold(d.key, key) && isCloudKind(d.kind) && !d.id.empty()) return &d;
  }
  return nullptr;
}

Result<ScanTarget> scanTargetFor(const Config& cfg, const std::string& address) {
  std::string addr = bareAddress(address);
  // The last "@" splits the address, since a quoted local part may contain one itself.
  size_t at = addr.rfind('@');
  if (at == std::string::npos) return Error("unknown recipient");
  std::string local = asciiLower(std::string_view(addr).substr(0, at));
  std::string domain = asciiLower(std::string_view(addr).substr(at + 1));

  ScanTarget t;
  // This branch always returns, so an address at the scan domain is never compared with the users'
  // e-mail addresses below.
  if (asciiEqualFold(domain, cfg.scan.domain)) {
    constexpr std::string_view kFolder = "folder-";
    // "Folder-Accounts" has become "folder-accounts", which leaves the key "accounts". A folder
    // wins over a cloud destination with the same key, and a person's name beginning with this
    // prefix is not reached.
    if (local.starts_with(kFolder)) {
      std::string key = local.substr(kFolder.size());
      for (const ScanFolder& f : cfg.scan.folders) {
        if (asciiEqualFold(f.key, key)) {
          t.folder = f;
          return t;
        }
      }
      if (const ScanDestination* d = cloudDestination(cfg, key)) {
        t.cloud = *d;
        return t;
      }
      return Error("unknown folder");
    }
    const UserCfg* u = cfg.userByName(local);
    if (u && !u->email.empty()) {
      t.user = *u;
      return t;
    }
    return Error("unknown person");
  }
  for (const UserCfg& u : cfg.users) {
    if (!u.email.empty() && asciiEqualFold(u.email, addr)) {
      t.user = u;
      return t;
    }
  }
  return Error("unknown recipient");
}

}  // namespace tp
