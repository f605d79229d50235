// The look-ups other units use: printers by id, people by name, the
// formats a queue offers and who may release where.
#include <map>
#include <set>

#include "config/config.h"
#include "config/names.h"

namespace tp {

const PrinterCfg* Config::printerById(const std::string& id) const {
  for (const PrinterCfg& p : printers)
    if (p.id == id) return &p;
  return nullptr;
}

std::vector<std::string> Config::formatsFor(const QueueCfg& q) const {
  if (!q.family.empty()) return {"application/octet-stream"};
  std::vector<const PrinterCfg*> candidates;
  if (!q.printer.empty()) {
    if (const PrinterCfg* p = printerById(q.printer)) candidates.push_back(p);
  } else {
    for (const PrinterCfg& p : printers)
      if (p.isReleaseStation()) candidates.push_back(&p);
  }
  if (candidates.empty()) return {"application/pdf"};
  // Offered: what every candidate prints. Each printer counts a format
  // once, however often its list names it, so that a duplicate cannot make
  // up for a printer that lacks the format.
  std::map<std::string, size_t> count;
  for (const PrinterCfg* p : candidates) {
    std::set<std::string> own(p->formats.begin(), p->formats.end());
    for (const std::string& f : own) count[f]++;
  }
  std::vector<std::string> out;
  std::set<std::string> written;
  for (const std::string& f : candidates.front()->formats)
    if (count[f] == candidates.size() && written.insert(f).second) out.push_back(f);
  return out;
}

namespace {

// The part after the last "@" when there is one after the first character.
bool splitAt(const std::string& n, std::string_view& local, std::string_view& domain) {
  size_t at = n.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  local = std::string_view(n).substr(0, at);
  domain = std::string_view(n).substr(at + 1);
  return true;
}

}  // namespace

const UserCfg* Config::userByName(const std::string& name) const {
  const std::string n = normUser(name);
  if (n.empty()) return nullptr;
  for (const UserCfg& u : users) {
    if (normUser(u.username) == n) return &u;
    for (const std::string& a : u.aliases)
      if (normUser(a) == n) return &u;
  }
  std::string_view local, domain;
  if (!splitAt(n, local, domain)) return nullptr;
  for (const UserCfg& u : users) {
    if (normUser(u.username) != local) continue;
    auto inDomain = [&](const std::string& address) {
      std::string a = normUser(address);
      std::string_view l, d;
      return splitAt(a, l, d) && d == domain;
    };
    if (inDomain(u.email)) return &u;
    for (const std::string& a : u.aliases)
      if (inDomain(a)) return &u;
  }
  return nullptr;
}

bool Config::mayRelease(const std::string& user, const PrinterCfg& p, const DirectoryFacts* directory) const {
  if (!p.isReleaseStation()) return false;
  // Compared as normalise stores it, so that a record that skipped
  // normalise cannot open a "Groups" printer to everyone.
  if (!p.releaseAccess || lowerText(trimText(p.releaseAccess->mode)) != "groups") return true;
  const UserCfg* u = userByName(user);
  if (!u && !directory) return false;
  const std::string& department = u ? u->department : directory->department;
  const std::vector<std::string>& groups = u ? u->groups : directory->groups;
  // A blank entry on either side never grants access.
  std::string_view dept = trimText(department);
  if (!dept.empty())
    for (const std::string& d : p.releaseAccess->departments)
      if (equalFold(dept, trimText(d))) return true;
  for (const std::string& g : p.releaseAccess->groups) {
    std::string_view want = trimText(g);
    if (want.empty()) continue;
    for (const std::string& mine : groups)
      if (equalFold(want, trimText(mine))) return true;
  }
  return false;
}

}  // namespace tp
