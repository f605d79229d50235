// Writing the configuration file: every field in its order, two-space
// indentation.
#include <boost/json/value.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "config/json_value.h"

namespace tp {

namespace {

// A list of records: null when empty, otherwise each written by writeOne.
template <class T, class Fn>
void writeList(JsonWriter& w, std::string_view key, const std::vector<T>& list, Fn writeOne) {
  w.key(key);
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& e : list) writeOne(w, e);
  w.endArray();
}

void writeReleaseAccess(JsonWriter& w, const ReleaseAccess& a) {
  w.beginObject()
      .field("mode", a.mode)
      .field("departments", a.departments)
      .field("groups", a.groups)
      .endObject();
}

void writePrinter(JsonWriter& w, const PrinterCfg& p) {
  w.beginObject()
      .field("id", p.id)
      .field("name", p.name)
      .field("location", p.location)
      .field("uri", p.uri)
      .field("snmp_host", p.snmpHost)
      .field("community", p.community)
      .field("formats", p.formats)
      .field("family", p.family)
      .field("colour", p.colour)
      .field("alternates", p.alternates);
  if (p.releaseStation) w.field("release_station", *p.releaseStation);
  if (p.releaseAccess) {
    w.key("release_access");
    writeReleaseAccess(w, *p.releaseAccess);
  }
  w.endObject();
}

void writeQueue(JsonWriter& w, const QueueCfg& q) {
  w.beginObject()
      .field("name", q.name)
      .field("mode", q.mode)
      .field("printer", q.printer)
      .field("family", q.family)
      .endObject();
}

void writeUser(JsonWriter& w, const UserCfg& u) {
  w.beginObject()
      .field("username", u.username)
      .field("name", u.name)
      .field("email", u.email)
      .field("pin_hash", u.pinHash)
      .field("password_hash", u.passwordHash)
      .field("card_hashes", u.cardHashes)
      .field("aliases", u.aliases);
  w.key("remaining_pages");
  if (u.remainingPages)
    w.integer(*u.remainingPages);
  else
    w.null();
  w.key("colour_allowed");
  if (u.colourAllowed)
    w.boolean(*u.colourAllowed);
  else
    w.null();
  w.field("force_duplex", u.forceDuplex);
  if (!u.department.empty()) w.field("department", u.department);
  if (!u.groups.empty()) w.field("groups", u.groups);
  w.endObject();
}

void writeFolder(JsonWriter& w, const ScanFolder& f) {
  w.beginObject().field("name", f.name).field("key", f.key).field("path", f.path).endObject();
}

void writeDestination(JsonWriter& w, const ScanDestination& d) {
  w.beginObject()
      .field("id", d.id)
      .field("kind", d.kind)
      .field("name", d.name)
      .field("key", d.key)
      .field("target", d.target)
      .endObject();
}

void writeScan(JsonWriter& w, const ScanCfg& s) {
  w.beginObject().field("smtp_listen", s.smtpListen).field("domain", s.domain);
  writeList(w, "folders", s.folders, writeFolder);
  w.key("relay");
  if (s.relay) {
    w.beginObject()
        .field("host", s.relay->host)
        .field("port", s.relay->port)
        .field("username", s.relay->username)
        .field("password", s.relay->password)
        .field("from", s.relay->from)
        .field("starttls", s.relay->startTLS)
        .endObject();
  } else {
    w.null();
  }
  w.field("allowed_from", s.allowedFrom).field("max_mb", s.maxMB);
  writeList(w, "cloud", s.destinations, writeDestination);
  if (!s.graphBase.empty()) w.field("graph_base", s.graphBase);
  if (!s.driveUploadBase.empty()) w.field("drive_upload_base", s.driveUploadBase);
  if (!s.dropboxBase.empty()) w.field("dropbox_base", s.dropboxBase);
  w.endObject();
}

// The directory settings as they were read, in the file's layout. Text that
// is not a JSON object (only a caller's mistake can make it) is left out
// rather than making the whole file unreadable.
void writeDirectory(JsonWriter& w, const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return;
  w.key("directory");
  writeJsonValue(w, *v);
}

}  // namespace

std::string encodeConfig(const Config& c) {
  JsonWriter w("  ");
  w.beginObject()
      .field("site", c.site)
      .field("listen", c.listen)
      .field("public_url", c.publicURL)
      .field("spool_dir", c.spoolDir);
  if (c.spoolQuotaMb != 0) w.field("spool_quota_mb", c.spoolQuotaMb);
  if (c.spoolSharePercent != 0) w.field("spool_share_percent", c.spoolSharePercent);
  w.field("hold_hours", c.holdHours).field("provider", c.provider);
  writeList(w, "printers", c.printers, writePrinter);
  writeList(w, "queues", c.queues, writeQueue);
  writeList(w, "users", c.users, writeUser);
  w.key("scan");
  writeScan(w, c.scan);
  w.key("logins")
      .beginObject()
      .field("card", c.logins.card)
      .field("pin", c.logins.pin)
      .field("password", c.logins.password)
      .endObject();
  w.field("tls_listen", c.tlsListen);
  if (!c.hashKeyHex.empty()) w.field("hash_key", c.hashKeyHex);
  if (c.directoryJSON) writeDirectory(w, *c.directoryJSON);
  if (c.discoverNow != 0) w.field("discover_now", c.discoverNow);
  if (c.directorySyncNow != 0) w.field("directory_sync_now", c.directorySyncNow);
  if (!c.networkSearch) w.field("network_search", false);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Status saveConfig(const Config& c, const std::string& path) { return writeFileAtomic(path, encodeConfig(c), 0600); }

}  // namespace tp
