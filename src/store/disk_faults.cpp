/*
 * Sorts disk errors by errno and limits how often each kind is logged. report checks and updates
 * the kind's last time under mu_, then logs with the lock released.
 */
#include "store/disk_faults.h"

#include <cerrno>

#include "base/log.h"

namespace tp {

namespace {

// Indexed by the value of Kind, so the order must match the enum.
constexpr std::array<std::string_view, 4> kMessages = {
    "spool disk full",
    "spool not writable",
    "job store not saved",
    "document not stored",
};

constexpr auto kQuiet = std::chrono::minutes(1);

// The errno of the error or of the first error it wraps that has one.
int errnoOf(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->errnoValue() != 0) return e->errnoValue();
  return 0;
}

}  // namespace

DiskFaults::Kind DiskFaults::kindOf(const Error& err, bool saving) {
  switch (errnoOf(err)) {
    case ENOSPC:
    case EDQUOT:
      return Kind::Full;
    case EACCES:
    case EPERM:
    case EROFS:
      return Kind::NotWritable;
    default:
      return saving ? Kind::SaveFailed : Kind::WriteFailed;
  }
}

void DiskFaults::report(const Error& err, bool saving) {
  const auto k = static_cast<size_t>(kindOf(err, saving));
  const Clock::time_point t = now_ ? now_() : Clock::now();
  {
    std::lock_guard lock(mu_);
    // A suppressed report leaves last_ alone: faults at 0, 30 and 60 s log at 0 and 60. logged_
    // lets the first one through whatever the clock reads.
    if (logged_[k] && t - last_[k] < kQuiet) return;
    logged_[k] = true;
    last_[k] = t;
  }
  log::warn(kMessages[k], {log::Attr(err)});
}

}  // namespace tp
