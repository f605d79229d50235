// The site configuration: one immutable record for the whole site.
//
// A Config is built once (loaded from the configuration file, pulled from
// the portal, or empty with defaults), normalised, and never changed after
// that: every reader keeps the shared_ptr<const Config> it was handed.
// A new configuration is a new object (Server::swapConfig).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tp {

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
  int maxMB = 0;  // 50 when below 1
  std::vector<ScanDestination> destinations;  // JSON key "cloud"
};

struct Config {
  std::string site;
  std::string listen;     // default ":8631"
  std::string publicURL;
  std::string spoolDir;   // default: <config folder>/spool
  int holdHours = 0;      // 12 when below 1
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

  std::string path;     // the file this record belongs to (not in JSON)
  std::string hashKey;  // hash_key decoded (bytes); empty when none

  // Defaults and validation; the first failing rule ends it with its message.
  Status normalise();

  // Document formats offered on a queue.
  std::vector<std::string> formatsFor(const QueueCfg& q) const;
  // Finds a person by user name, alias or user@domain form.
  const UserCfg* userByName(const std::string& name) const;
  // Whether the person may release at the printer.
  bool mayRelease(const std::string& user, const PrinterCfg& p) const;

  const PrinterCfg* printerByID(const std::string& id) const;
};

using ConfigPtr = std::shared_ptr<const Config>;

// Reads and normalises the configuration file. A read error is returned
// unchanged (a missing file keeps kind NotFound); JSON that does not parse
// gives "config <path>: <error>"; a normalise error is returned unchanged.
Result<Config> loadConfig(const std::string& path);

// Parses configuration JSON into a record (no normalise), "config %s: %w"
// errors as loadConfig.
Result<Config> parseConfig(std::string_view json, const std::string& path);

// The configuration file's bytes: two-space indentation, fields in order,
// absent lists as null, fields omitted when empty where marked.
std::string encodeConfig(const Config& c);

// The normal form of a user name: trimmed, lower case, anything up to the
// last backslash dropped (SITE\Anna is anna).
std::string normUser(std::string_view name);

}  // namespace tp
