// The site configuration: one immutable record for the whole site.
//
// A Config is built once (loaded from the configuration file, pulled from
// the portal, or empty with defaults), normalised, and never changed after
// that: every reader keeps the shared_ptr<const Config> it was handed.
// A new configuration is a new object (Server::swapConfig).
//
// Everything here is plain data and pure functions: any thread may call
// them on a Config it holds; none of them keeps state or takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tp {

// The longest hold time (ten years: meant as "never"): longer ones could
// not be added to a time without overflowing.
inline constexpr int kMaxHoldHours = 87600;
// The largest scan message that can be allowed, in MiB.
inline constexpr int kMaxScanMb = 1024;

struct ReleaseAccess {
  std::string mode;  // "all" or "groups"; trimmed and lower case after normalise
  std::vector<std::string> departments;
  std::vector<std::string> groups;
};

struct PrinterCfg {
  std::string id;
  std::string name;
  std::string location;
  std::string uri;       // ipp, ipps, http, https or socket, with a host
  std::string snmpHost;  // default: the host of uri
  std::string community; // default: "public"
  std::vector<std::string> formats;  // default: ["application/pdf"]
  std::string family;
  bool colour = false;
  std::vector<std::string> alternates;
  std::optional<bool> releaseStation;           // none means yes
  std::optional<ReleaseAccess> releaseAccess;   // none means everyone
  // Whether its release screen offers release from a phone (a QR code);
  // none means yes when the site has a public_url.
  std::optional<bool> phoneRelease;

  // release_station is none or true.
  bool isReleaseStation() const { return !releaseStation || *releaseStation; }
};

struct QueueCfg {
  std::string name;     // trimmed; no / ? #; unique without regard to case
  std::string mode;     // "hold" or "direct"
  std::string printer;  // printer id; required for direct
  std::string family;
};

struct UserCfg {
  std::string username;
  std::string name;
  std::string email;
  std::string pinHash;
  std::string passwordHash;
  std::vector<std::string> cardHashes;
  std::vector<std::string> aliases;
  std::optional<int64_t> remainingPages;  // none: no limit
  std::optional<bool> colourAllowed;      // none: yes
  bool forceDuplex = false;
  std::string department;
  std::vector<std::string> groups;
};

// What the directory says of a person: the department and groups that
// release rules look at when the configuration does not know the person.
struct DirectoryFacts {
  std::string department;
  std::vector<std::string> groups;
};

struct LoginMethods {
  bool card = false;
  bool pin = false;
  bool password = false;
};

struct ScanFolder {
  std::string name;
  std::string key;
  std::string path;
};

struct ScanDestination {
  std::string id;
  std::string kind;  // onedrive, sharepoint, google_drive, dropbox
  std::string name;
  std::string key;
  std::string target;
};

struct SMTPRelay {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string from;
  bool startTLS = false;
};

struct ScanCfg {
  std::string smtpListen;  // empty: no scan receiver
  std::string domain;
  std::vector<ScanFolder> folders;
  std::optional<SMTPRelay> relay;
  std::vector<std::string> allowedFrom;
  int maxMB = 0;  // 50 when below 1; at most kMaxScanMb
  std::vector<ScanDestination> destinations;  // JSON key "cloud"
  // Base addresses of the cloud storage services; empty means the real
  // service (keys graph_base, drive_upload_base, dropbox_base; omitted
  // when empty). Tests point them at local fakes.
  std::string graphBase;
  std::string driveUploadBase;
  std::string dropboxBase;
};

// The checks of the sections other units own, handed to normalise by its
// caller (this unit cannot depend on those units): the program builds them
// once at start-up from the directory unit and hands them down.
struct ConfigRules {
  // Given the "directory" object's JSON text, that object's first failing
  // settings rule; normalise reports "directory: " followed by its message.
  // Unset: the directory is not checked.
  std::function<Status(const std::string& directoryJSON)> directory;
};

struct Config {
  std::string site;
  std::string listen;     // default ":8631"
  std::string publicURL;
  std::string spoolDir;   // default: <config folder>/spool
  // The most the spool's documents may hold, in MiB; 0 (or below): what
  // they held at start and 80 % of the file system's free space then.
  // JSON "spool_quota_mb", omitted when 0.
  int64_t spoolQuotaMb = 0;
  // The share of the spool's quota one client address may hold, in per
  // cent, at most 100; 0 (or below): 25. JSON "spool_share_percent",
  // omitted when 0.
  int spoolSharePercent = 0;
  // Whether new documents are written sealed (encrypted with the spool
  // key; JSON "spool_encryption", written only when false). Documents
  // already in the spool read as they were written either way. Local.
  bool spoolEncryption = true;
  int holdHours = 0;      // 12 when below 1; at most kMaxHoldHours
  std::string provider;
  std::vector<PrinterCfg> printers;
  std::vector<QueueCfg> queues;
  std::vector<UserCfg> users;
  ScanCfg scan;
  LoginMethods logins;
  std::string tlsListen;  // empty means ":8632"
  std::string hashKeyHex; // JSON "hash_key"
  // The directory settings, kept as the compact JSON text of the
  // "directory" object until the directory unit reads them; none when absent.
  std::optional<std::string> directoryJSON;
  int64_t discoverNow = 0;
  int64_t directorySyncNow = 0;
  // Whether the printer search may probe the addresses of this computer's
  // networks (JSON "network_search", written only when false). Off in
  // either this file or the portal's configuration keeps it off: a test or
  // a site that must not send probes turns it off once.
  bool networkSearch = true;
  // Whether the queues announce themselves by DNS-SD through this
  // computer's multicast DNS responder (JSON "dns_sd", written only when
  // false). Local: a pull keeps this file's value.
  bool dnsSd = true;
  // Open HTTP and HTTPS connections one client address may hold (an IPv6
  // client counts by its /64); kConnectionsPerAddress when below 1. Local:
  // read once at start.
  int maxConnectionsPerAddress = 0;
  // Client addresses besides loopback that may read /metrics and /healthz
  // (JSON "metrics_allow", left out when empty); a local setting.
  std::vector<std::string> metricsAllow;

  std::string path;     // the file this record belongs to (not in JSON)
  std::string hashKey;  // hash_key decoded (bytes); empty when none

  // Defaults and validation; the first failing rule ends it with its message
  // (kind Invalid). Runs once, before the record is shared: it fills in
  // defaults (listen, hold_hours, spool_dir, max_mb, sign-in methods, each
  // printer's snmp_host, community and formats, release_access mode, queue
  // mode), decodes hash_key into hashKey, trims queue names, and checks the
  // upper limits of hold_hours and max_mb, ids, printer addresses,
  // alternates, queue names and modes, and that no user name or alias
  // belongs to two people, and runs the rules handed in (a unit test of
  // this unit alone may leave them unset).
  Status normalise(const ConfigRules& rules = {});

  // How long a held job waits before it expires: hold_hours, 12 hours when
  // below 1, never more than kMaxHoldHours (also on a record that was not
  // normalised), so that adding it to a time cannot overflow.
  std::chrono::hours holdPeriod() const;

  // The HTTPS listen address: tls_listen trimmed and in lower case; empty
  // gives ":8632"; "-", "off", "none" and "false" give none (HTTPS off);
  // anything else is returned as written.
  std::optional<std::string> tlsListenAddress() const;
  // The folder of the configuration file; without a path, the parent folder
  // of spool_dir.
  std::string confDir() const;

  // Document formats offered on a queue: ["application/octet-stream"] for
  // a queue with a family; otherwise the formats that every candidate
  // printer lists (the queue's printer, or every release station), in the
  // first candidate's order; ["application/pdf"] without candidates.
  std::vector<std::string> formatsFor(const QueueCfg& q) const;
  // Finds a person by user name, alias or user@domain form (the person whose
  // user name is the local part and whose e-mail or an alias is in that
  // domain); nullptr when nobody matches. Names compare through normUser.
  const UserCfg* userByName(const std::string& name) const;
  // Whether the person may release at the printer: never at a printer that
  // is not a release station; everyone without release_access or in mode
  // "all"; in mode "groups" only a configured person whose department or
  // one of whose groups is listed (trimmed, without regard to case). A
  // person the configuration does not know (signed in through the
  // directory) is judged by the directory's department and groups when
  // given.
  bool mayRelease(const std::string& user, const PrinterCfg& p, const DirectoryFacts* directory = nullptr) const;

  // Whether the printer's release screen offers release from a phone: a
  // release station, the site has a public_url (the phone's address is
  // made from it), and its phone_release is not false.
  bool phoneRelease(const PrinterCfg& p) const {
    return p.isReleaseStation() && !publicURL.empty() && p.phoneRelease.value_or(true);
  }

  // The printer with exactly this id, or nullptr.
  const PrinterCfg* printerById(const std::string& id) const;
};

using ConfigPtr = std::shared_ptr<const Config>;

// The default of max_connections_per_address: room for the computers and
// release screens behind one address, far below what starves the server.
inline constexpr int kConnectionsPerAddress = 64;

// Reads and normalises the configuration file. A read error is returned
// unchanged (a missing file keeps kind NotFound); JSON that does not parse
// gives "config <path>: <error>"; a normalise error (under `rules`) is
// returned unchanged.
Result<Config> loadConfig(const std::string& path, const ConfigRules& rules);

// Parses configuration JSON into a record (no normalise), "config %s: %w"
// errors as loadConfig. Member names match without regard to letter case,
// unknown members are ignored, null leaves a field empty, and a value of the
// wrong type is an error. `path` names the file in errors and becomes the
// record's path.
Result<Config> parseConfig(std::string_view json, const std::string& path);

// The configuration file's bytes: two-space indentation, fields in order,
// absent lists as null, fields omitted when empty where marked, a final
// line feed. The directory object is written back as it was read.
std::string encodeConfig(const Config& c);

// Writes encodeConfig(c) to path whole (mode 0600, writeFileAtomic); the
// first failure is returned.
Status saveConfig(const Config& c, const std::string& path);

// The normal form of a user name: trimmed, lower case, anything up to the
// last backslash dropped (SITE\Anna is anna). Every comparison of user
// names goes through it. White space and letter case follow Unicode.
std::string normUser(std::string_view name);

}  // namespace tp
