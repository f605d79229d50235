// The configuration file's fields: one list per record, in the file's
// order. The same list drives reading (read.cpp) and writing (write.cpp),
// so a field added here is read, written and placed in one step.
//
// eachField(record, f) calls f(key, member) or f(key, member, Empty::Omit)
// for every field in order; the record may be const (writing) or not
// (reading). A member is a text, a number, a flag, a list of texts, an
// optional value, another record, an optional record, a list of records,
// or RawJson (JSON kept as its text). recordName names a record in reading
// errors.
//
// Written when empty: an empty list and an absent optional as null, other
// values as they are; fields marked Empty::Omit are left out instead when
// they hold nothing (empty text or list, zero, absent optional).
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "config/config.h"

namespace tp::configfile {

// OmitTrue: a flag that is on unless turned off, written only when false.
enum class Empty { Write, Omit, OmitTrue };

// A JSON object kept as its compact text (none when absent): the directory
// settings until the directory unit reads them.
template <class Text>
struct RawJson {
  Text& text;
};
template <class Text>
RawJson(Text&) -> RawJson<Text>;

template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

inline const char* recordName(const ReleaseAccess&) { return "ReleaseAccess"; }
inline const char* recordName(const PrinterCfg&) { return "PrinterCfg"; }
inline const char* recordName(const QueueCfg&) { return "QueueCfg"; }
inline const char* recordName(const UserCfg&) { return "UserCfg"; }
inline const char* recordName(const LoginMethods&) { return "LoginMethods"; }
inline const char* recordName(const ScanFolder&) { return "ScanFolder"; }
inline const char* recordName(const ScanDestination&) { return "ScanDestination"; }
inline const char* recordName(const SMTPRelay&) { return "SMTPRelay"; }
inline const char* recordName(const ScanCfg&) { return "ScanCfg"; }
inline const char* recordName(const Config&) { return "Config"; }

template <class T>
concept Record = requires(const T& t) { recordName(t); };

template <RecordOf<ReleaseAccess> R, class F>
void eachField(R& a, F&& f) {
  f("mode", a.mode);
  f("departments", a.departments);
  f("groups", a.groups);
}

template <RecordOf<PrinterCfg> R, class F>
void eachField(R& p, F&& f) {
  f("id", p.id);
  f("name", p.name);
  f("location", p.location);
  f("uri", p.uri);
  f("snmp_host", p.snmpHost);
  f("community", p.community);
  f("formats", p.formats);
  f("family", p.family);
  f("colour", p.colour);
  f("alternates", p.alternates);
  f("release_station", p.releaseStation, Empty::Omit);
  f("release_access", p.releaseAccess, Empty::Omit);
  f("phone_release", p.phoneRelease, Empty::Omit);
}

template <RecordOf<QueueCfg> R, class F>
void eachField(R& q, F&& f) {
  f("name", q.name);
  f("mode", q.mode);
  f("printer", q.printer);
  f("family", q.family);
}

template <RecordOf<UserCfg> R, class F>
void eachField(R& u, F&& f) {
  f("username", u.username);
  f("name", u.name);
  f("email", u.email);
  f("pin_hash", u.pinHash);
  f("password_hash", u.passwordHash);
  f("card_hashes", u.cardHashes);
  f("aliases", u.aliases);
  f("remaining_pages", u.remainingPages);
  f("colour_allowed", u.colourAllowed);
  f("force_duplex", u.forceDuplex);
  f("department", u.department, Empty::Omit);
  f("groups", u.groups, Empty::Omit);
}

template <RecordOf<LoginMethods> R, class F>
void eachField(R& l, F&& f) {
  f("card", l.card);
  f("pin", l.pin);
  f("password", l.password);
}

template <RecordOf<ScanFolder> R, class F>
void eachField(R& s, F&& f) {
  f("name", s.name);
  f("key", s.key);
  f("path", s.path);
}

template <RecordOf<ScanDestination> R, class F>
void eachField(R& d, F&& f) {
  f("id", d.id);
  f("kind", d.kind);
  f("name", d.name);
  f("key", d.key);
  f("target", d.target);
}

template <RecordOf<SMTPRelay> R, class F>
void eachField(R& s, F&& f) {
  f("host", s.host);
  f("port", s.port);
  f("username", s.username);
  f("password", s.password);
  f("from", s.from);
  f("starttls", s.startTLS);
}

template <RecordOf<ScanCfg> R, class F>
void eachField(R& s, F&& f) {
  f("smtp_listen", s.smtpListen);
  f("domain", s.domain);
  f("folders", s.folders);
  f("relay", s.relay);
  f("allowed_from", s.allowedFrom);
  f("max_mb", s.maxMB);
  f("cloud", s.destinations);
  f("graph_base", s.graphBase, Empty::Omit);
  f("drive_upload_base", s.driveUploadBase, Empty::Omit);
  f("dropbox_base", s.dropboxBase, Empty::Omit);
}

template <RecordOf<Config> R, class F>
void eachField(R& c, F&& f) {
  f("site", c.site);
  f("listen", c.listen);
  f("public_url", c.publicURL);
  f("spool_dir", c.spoolDir);
  f("spool_quota_mb", c.spoolQuotaMb, Empty::Omit);
  f("spool_share_percent", c.spoolSharePercent, Empty::Omit);
  f("spool_encryption", c.spoolEncryption, Empty::OmitTrue);
  f("hold_hours", c.holdHours);
  f("provider", c.provider);
  f("printers", c.printers);
  f("queues", c.queues);
  f("users", c.users);
  f("scan", c.scan);
  f("logins", c.logins);
  f("tls_listen", c.tlsListen);
  f("hash_key", c.hashKeyHex, Empty::Omit);
  f("directory", RawJson{c.directoryJSON}, Empty::Omit);
  f("discover_now", c.discoverNow, Empty::Omit);
  f("directory_sync_now", c.directorySyncNow, Empty::Omit);
  f("network_search", c.networkSearch, Empty::OmitTrue);
  f("dns_sd", c.dnsSd, Empty::OmitTrue);
  f("max_connections_per_address", c.maxConnectionsPerAddress, Empty::Omit);
  f("metrics_allow", c.metricsAllow, Empty::Omit);
}

}  // namespace tp::configfile
