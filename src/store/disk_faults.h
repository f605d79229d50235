// Disk faults of the spool, logged without flooding the log: one warning
// per kind of fault per minute, with the error. A full disk refusing
// thousands of jobs gives one line a minute, not thousands.
//
// Internal to the store unit. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/result.h"

namespace tp {

class DiskFaults {
 public:
  using Clock = std::chrono::steady_clock;

  // The kinds, each with its own log message.
  enum class Kind {
    Full,          // "spool disk full": ENOSPC, EDQUOT
    NotWritable,   // "spool not writable": EACCES, EPERM, EROFS
    SaveFailed,    // "job store not saved": any other failure of a save
    WriteFailed,   // "document not stored": any other failure of a document write
  };

  // now: the clock (steady_clock::now when unset), for tests.
  explicit DiskFaults(std::function<Clock::time_point()> now = nullptr) : now_(std::move(now)) {}

  // The kind of a failed save (saving) or document write (!saving).
  static Kind kindOf(const Error& err, bool saving);

  // Logs the error at warning level with the message of its kind, unless
  // one of that kind was logged less than a minute ago.
  void report(const Error& err, bool saving);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::array<Clock::time_point, 4> last_{};
  std::array<bool, 4> logged_{};
};

}  // namespace tp
