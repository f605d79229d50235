// The directory sync: once an hour, and when the portal asks, the people
// of the directory in force are read and reported to the portal.
//
// Design note
//
//   State: `lastRun` (when the last sync started; zero: never), `lastAsk`
//   (the last directory_sync_now acted on) and `warnedPlain` (the
//   directory_unencrypted event recorded since start). `mu_` guards these
//   three alone and is never held across the search, the portal request or
//   a hook.
//
//   Who changes it: the one background thread of run() (maybeRun each
//   minute). A due sync sets lastRun before it starts; an LDAP directory
//   whose bind password has not arrived forces a full configuration pull
//   and sets lastRun back to zero, so the sync is tried again at the next
//   minute; a report the portal did not take sets lastRun so that the next
//   sync falls due 5 minutes later. A failed read is reported like a good
//   one and waits the full hour.
//
//   The unit knows neither the server nor the portal link: start-up wires
//   them in through the hooks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"
#include "config/config.h"
#include "directory/directory.h"
#include "directory/settings.h"

namespace tp {

class JsonWriter;

// The report's warning when the connection carried no encryption.
inline constexpr std::string_view kUnencryptedWarning =
    "the connection to the directory is not encrypted; use ldaps:// or enable LDAPS on the domain controller";

// The body of the directory report (POST /api/print-server/directory):
// synced_at (whole seconds, UTC), source, domain (left out when empty),
// users (null when reading failed, [] when it found nobody), error (null
// when reading succeeded), warning (left out when none).
std::string directoryReportJson(Time syncedAt, const DirectoryCfg& settings, const DirectoryRead& read);

// {"username","upn","display_name","email","department","card","groups"}
void writeJson(JsonWriter& w, const DirectoryUser& u);

class DirectorySync {
 public:
  struct Hooks {
    std::function<ConfigPtr()> cfg;                       // the configuration in force
    std::function<bool()> paired;                         // whether a pairing is in force
    std::function<Status(std::string_view json)> post;    // sends the report (gzip above 64 KiB, 120 s)
    std::function<void()> forceFullPull;                  // the next pull fetches everything
    std::function<void(const std::string& kind, const std::string& detail)> event;  // security event
    // Reads the people. Unset: searchDirectory.
    std::function<DirectoryRead(const DirectoryCfg&)> search;
    // The directory in force. Unset: effectiveDirectory.
    std::function<std::optional<DirectoryCfg>(const Config&)> effective;
    std::function<Time()> clock;  // tp::now when unset
  };

  explicit DirectorySync(Hooks hooks, Duration every = std::chrono::hours(1))
      : hooks_(std::move(hooks)), every_(every) {}
  DirectorySync(const DirectorySync&) = delete;
  DirectorySync& operator=(const DirectorySync&) = delete;

  // maybeRun at once, then every `tick`, until st (ends within a second of
  // it when no sync is under way).
  void Run(std::stop_token st, Duration tick = std::chrono::minutes(1));
  // Decides whether a sync is due at `now` and runs it; true when it ran
  // one (reported or not).
  bool maybeRun(Time now);
  // One sync with these settings: read, report, log; the warning and the
  // security event for an unencrypted connection.
  void runOnce(const DirectoryCfg& settings);

  // For tests: when the last sync was started (zero: never).
  Time lastRun() const;

 private:
  Time clock() const { return hooks_.clock ? hooks_.clock() : now(); }

  Hooks hooks_;
  const Duration every_;
  mutable std::mutex mu_;
  Time lastRun_ = zeroTime();
  int64_t lastAsk_ = 0;
  bool warnedPlain_ = false;
};

}  // namespace tp
