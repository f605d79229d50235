// A brake against guessing: after `threshold` wrong attempts under one key
// (a user name, or "pin" for all PINs of the site) each further one locks
// the key for base x 2^n (n = failures - threshold, at most max). A key's
// count is forgotten `window` after its last wrong attempt once its lock
// has run out.
//
// Not thread-safe: Auth guards its brakes with its own lock.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/format.h"

namespace tp {

struct BackoffRule {
  int threshold = 5;
  Duration base = std::chrono::seconds(30);
  Duration max = std::chrono::minutes(15);
  Duration window = std::chrono::minutes(15);
};

// The sign-in brakes of a site.
inline constexpr BackoffRule kUserBackoff{5, std::chrono::seconds(30), std::chrono::minutes(15),
                                          std::chrono::minutes(15)};
inline constexpr BackoffRule kPinBackoff{20, std::chrono::seconds(30), std::chrono::minutes(10),
                                         std::chrono::minutes(10)};

class Backoff {
 public:
  explicit Backoff(BackoffRule rule) : rule_(rule) {}

  // How long the key stays locked from now; zero when it is not locked.
  Duration wait(const std::string& key, Time now);
  // Counts a wrong attempt. Returns the lock it started, or zero when it
  // started none (below the threshold). `before`, when given, receives the
  // end of the key's lock before this attempt (for undo).
  Duration fail(const std::string& key, Time now, Time* before = nullptr);
  // Forgets the key.
  void reset(const std::string& key) { m_.erase(key); }
  // Takes back one wrong attempt counted in advance that turned out not
  // to be one: the count goes down by one and the lock is the one before
  // it (`before`, from fail), or none below the threshold.
  void undo(const std::string& key, Time before);

  size_t size() const { return m_.size(); }
  const BackoffRule& rule() const { return rule_; }

 private:
  struct Entry {
    int fails = 0;
    Time last{};
    Time until{};
  };
  // The key's entry, or nullptr; a stale entry (quiet for longer than the
  // window and no longer locked) is deleted.
  Entry* live(const std::string& key, Time now);
  bool stale(const Entry& e, Time now) const;
  Duration lockFor(int fails) const;

  BackoffRule rule_;
  std::map<std::string, Entry> m_;
};

}  // namespace tp
