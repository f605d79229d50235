// Reading the configuration file: JSON into the Config record.
#include <boost/json/value.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "config/config.h"
#include "config/json_value.h"

namespace tp {

namespace {

using json::ObjectReader;
using Value = boost::json::value;

Status readReleaseAccess(const Value& v, ReleaseAccess& a) {
  ObjectReader r(v, "ReleaseAccess");
  r.text("mode", a.mode);
  r.textList("departments", a.departments);
  r.textList("groups", a.groups);
  return r.status();
}

Status readPrinter(const Value& v, PrinterCfg& p) {
  ObjectReader r(v, "PrinterCfg");
  r.text("id", p.id);
  r.text("name", p.name);
  r.text("location", p.location);
  r.text("uri", p.uri);
  r.text("snmp_host", p.snmpHost);
  r.text("community", p.community);
  r.textList("formats", p.formats);
  r.text("family", p.family);
  r.boolean("colour", p.colour);
  r.textList("alternates", p.alternates);
  r.optBoolean("release_station", p.releaseStation);
  bool present = false;
  ReleaseAccess access;
  r.object("release_access", [&](const Value& a) { return readReleaseAccess(a, access); }, &present);
  if (present) p.releaseAccess = std::move(access);
  return r.status();
}

Status readQueue(const Value& v, QueueCfg& q) {
  ObjectReader r(v, "QueueCfg");
  r.text("name", q.name);
  r.text("mode", q.mode);
  r.text("printer", q.printer);
  r.text("family", q.family);
  return r.status();
}

Status readUser(const Value& v, UserCfg& u) {
  ObjectReader r(v, "UserCfg");
  r.text("username", u.username);
  r.text("name", u.name);
  r.text("email", u.email);
  r.text("pin_hash", u.pinHash);
  r.text("password_hash", u.passwordHash);
  r.textList("card_hashes", u.cardHashes);
  r.textList("aliases", u.aliases);
  r.optInteger("remaining_pages", u.remainingPages);
  r.optBoolean("colour_allowed", u.colourAllowed);
  r.boolean("force_duplex", u.forceDuplex);
  r.text("department", u.department);
  r.textList("groups", u.groups);
  return r.status();
}

Status readLogins(const Value& v, LoginMethods& l) {
  ObjectReader r(v, "LoginMethods");
  r.boolean("card", l.card);
  r.boolean("pin", l.pin);
  r.boolean("password", l.password);
  return r.status();
}

Status readFolder(const Value& v, ScanFolder& f) {
  ObjectReader r(v, "ScanFolder");
  r.text("name", f.name);
  r.text("key", f.key);
  r.text("path", f.path);
  return r.status();
}

Status readDestination(const Value& v, ScanDestination& d) {
  ObjectReader r(v, "ScanDestination");
  r.text("id", d.id);
  r.text("kind", d.kind);
  r.text("name", d.name);
  r.text("key", d.key);
  r.text("target", d.target);
  return r.status();
}

Status readRelay(const Value& v, SMTPRelay& s) {
  ObjectReader r(v, "SMTPRelay");
  r.text("host", s.host);
  r.integer("port", s.port);
  r.text("username", s.username);
  r.text("password", s.password);
  r.text("from", s.from);
  r.boolean("starttls", s.startTLS);
  return r.status();
}

// Reads a list of objects member by member into `out`; a null element is an
// empty record.
template <class T, class Fn>
void readList(ObjectReader& r, std::string_view key, std::vector<T>& out, Fn readOne) {
  std::vector<T> list;
  bool seen = false;
  r.objectList(key, [&](const Value& e) {
    seen = true;
    return readOne(e, list.emplace_back());
  });
  if (seen) out = std::move(list);
}

Status readScan(const Value& v, ScanCfg& s) {
  ObjectReader r(v, "ScanCfg");
  r.text("smtp_listen", s.smtpListen);
  r.text("domain", s.domain);
  readList(r, "folders", s.folders, readFolder);
  bool present = false;
  SMTPRelay relay;
  r.object("relay", [&](const Value& x) { return readRelay(x, relay); }, &present);
  if (present) s.relay = std::move(relay);
  r.textList("allowed_from", s.allowedFrom);
  r.integer("max_mb", s.maxMB);
  readList(r, "cloud", s.destinations, readDestination);
  r.text("graph_base", s.graphBase);
  r.text("drive_upload_base", s.driveUploadBase);
  r.text("dropbox_base", s.dropboxBase);
  return r.status();
}

Status readConfig(const Value& v, Config& c) {
  ObjectReader r(v, "Config");
  r.text("site", c.site);
  r.text("listen", c.listen);
  r.text("public_url", c.publicURL);
  r.text("spool_dir", c.spoolDir);
  r.integer("spool_quota_mb", c.spoolQuotaMb);
  r.integer("spool_share_percent", c.spoolSharePercent);
  r.integer("hold_hours", c.holdHours);
  r.text("provider", c.provider);
  readList(r, "printers", c.printers, readPrinter);
  readList(r, "queues", c.queues, readQueue);
  readList(r, "users", c.users, readUser);
  r.object("scan", [&](const Value& x) { return readScan(x, c.scan); });
  r.object("logins", [&](const Value& x) { return readLogins(x, c.logins); });
  r.text("tls_listen", c.tlsListen);
  r.text("hash_key", c.hashKeyHex);
  // The directory unit reads these settings itself; until then they are
  // kept as compact JSON text, so that nothing in them is lost.
  r.object("directory", [&](const Value& x) {
    JsonWriter w;
    writeJsonValue(w, x);
    c.directoryJSON = w.take();
    return okStatus();
  });
  r.integer("discover_now", c.discoverNow);
  r.integer("directory_sync_now", c.directorySyncNow);
  r.boolean("network_search", c.networkSearch);
  return r.status();
}

}  // namespace

Result<Config> parseConfig(std::string_view text, const std::string& path) {
  const std::string context = "config " + path + ": ";
  auto v = json::parse(text);
  if (!v) return v.error().wrap(context);
  Config c;
  if (Status s = readConfig(*v, c); !s) return s.error().wrap(context);
  c.path = path;
  return c;
}

Result<Config> loadConfig(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return bytes.error();
  auto c = parseConfig(*bytes, path);
  if (!c) return c.error();
  if (Status s = c->normalise(); !s) return s.error();
  return c;
}

}  // namespace tp
