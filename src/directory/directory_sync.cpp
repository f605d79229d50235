// The hourly directory sync and its report.
#include "directory/directory_sync.h"

#include "base/json_writer.h"
#include "base/log.h"
#include "base/stop.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

// Reads the directory on a timer and posts the outcome to the portal as JSON. Run calls maybeRun
// at each tick; maybeRun decides from the settings, the pairing and the last run whether a sync is
// due, and runOnce reads, logs, builds the report and posts it. The timing rests on lastRun_,
// which is set before the work and changed again when a retry should come sooner.
constexpr auto kRetryAfter = std::chrono::minutes(5);

}  // namespace

void writeJson(JsonWriter& w, const DirectoryUser& u) {
  w.beginObject();
  w.field("username", u.username);
  w.field("upn", u.upn);
  w.field("display_name", u.displayName);
  w.field("email", u.email);
  w.field("department", u.department);
  w.field("card", u.card);
  w.field("groups", u.groups);
  w.endObject();
}

std::string directoryReportJson(Time syncedAt, const DirectoryCfg& settings, const DirectoryRead& read) {
  JsonWriter w;
  w.beginObject();
  w.field("synced_at", formatTimeSeconds(syncedAt));
  w.field("source", settings.mode());
  if (!settings.domain.empty()) w.field("domain", settings.domain);
  w.key("users");
  if (read.error) {
    w.null();
  } else {
    w.beginArray();
    for (const DirectoryUser& u : read.people) writeJson(w, u);
    w.endArray();
  }
  w.key("error");
  if (read.error) {
    w.string(read.error->message());
  } else {
    w.null();
  }
  if (read.plain) w.field("warning", kUnencryptedWarning);
  w.endObject();
  return w.take();
}

void DirectorySync::Run(std::stop_token st, Duration tick) {
  do {
    maybeRun(clock());
    // Beats on each pass, due or not, so it shows that the loop turns, not that a sync succeeded.
    metrics::beat(metrics::Loop::DirectorySync);
  } while (sleepFor(st, tick));
}

bool DirectorySync::maybeRun(Time now) {
  ConfigPtr c = hooks_.cfg ? hooks_.cfg() : nullptr;
  if (!c) return false;
  std::optional<DirectoryCfg> settings = hooks_.effective ? hooks_.effective(*c) : effectiveDirectory(*c);
  if (!settings) return false;
  // Returns before lastRun_ is touched, so the first sync is due as soon as a pairing exists.
  if (!hooks_.paired || !hooks_.paired()) return false;
  {
    std::lock_guard lk(mu_);
    // The request value must grow to count: 7 after 5 starts one sync, and the same 7 at the next
    // tick does not.
    const bool asked = c->directorySyncNow > 0 && c->directorySyncNow > lastAsk_;
    const bool due = isZero(lastRun_) || now - lastRun_ >= every_ || asked;
    if (!due) return false;
    lastRun_ = now;
    if (asked) lastAsk_ = c->directorySyncNow;
  }
  if (settings->mode() == "ldap" && settings->bindPassword.empty()) {
    // A configuration read from the cache lacks the password; only a full
    // pull brings it back. Tried again at the next tick.
    if (hooks_.forceFullPull) hooks_.forceFullPull();
    std::lock_guard lk(mu_);
    // Zero makes the next call due, which also keeps a portal request alive although lastAsk_ has
    // already taken it.
    lastRun_ = zeroTime();
    return false;
  }
  runOnce(*settings);
  return true;
}

void DirectorySync::runOnce(const DirectoryCfg& settings) {
  DirectoryRead read = hooks_.search ? hooks_.search(settings) : searchDirectory(settings);
  const std::string source = settings.mode();
  if (read.error) {
    log::warn("directory sync failed", {{"source", source}, log::Attr(*read.error)});
  } else {
    log::info("directory read", {{"source", source}, {"people", read.people.size()}});
  }
  const std::string body = directoryReportJson(clock(), settings, read);
  if (read.plain) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !warnedPlain_;
      warnedPlain_ = true;
    }
    if (first && hooks_.event) hooks_.event("directory_unencrypted", std::string(kUnencryptedWarning));
  }
  Status sent = hooks_.post ? hooks_.post(body) : Status(Error("not paired"));
  if (!sent) {
    log::warn("directory list not sent to Tarnwey Print; will retry", {log::Attr(sent.error())});
    std::lock_guard lk(mu_);
    // With every_ at 60 minutes this dates the last run 55 minutes back, so the next one falls due
    // in 5.
    lastRun_ = clock() + kRetryAfter - every_;
  }
}

Time DirectorySync::lastRun() const {
  std::lock_guard lk(mu_);
  return lastRun_;
}

}  // namespace tp
