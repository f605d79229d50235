// Sign-in: sessions, the brakes' bookkeeping, security events and job
// ownership.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "auth/auth.h"
#include "base/log.h"
#include "base/text.h"

namespace tp {

namespace {
// eventLocked drops the oldest entries past this count, so the list events() returns stays
// bounded.
constexpr size_t kMaxEvents = 200;
}  // namespace

// Books the attempt as a failure in every counter that applies to its method. out keeps
// lockBefore, the state releaseLocked hands back to undo, so both methods must test the same
// conditions.
void Auth::reserveLocked(const Attempt& a, Time now, Reserved& out) {
  out.addressTripped = byAddress_.count(a.addrKey, now);
  if (a.method == "card") out.cardsTripped = unknownCards_.count(a.addrKey, now);
  // Without a user key there is no account to lock, and the attempt counts against the address
  // alone.
  if (a.method == "password" && !a.userKey.empty()) {
    out.lock = byUser_.fail(a.userKey, now, &out.lockBefore);
  } else if (a.method == "pin") {
    // All PIN attempts share the one key "pin", so wrong PINs from different addresses add up to a
    // single lock.
    out.lock = pinAll_.fail("pin", now, &out.lockBefore);
  }
}

void Auth::releaseLocked(const Attempt& a, const Reserved& r, Time at, bool keepCard) {
  byAddress_.uncount(a.addrKey, at);
  // With keepCard the count of unknown cards stands although the rest of the booking is taken
  // back.
  if (a.method == "card" && !keepCard) unknownCards_.uncount(a.addrKey, at);
  if (a.method == "password" && !a.userKey.empty()) {
    byUser_.undo(a.userKey, r.lockBefore);
  } else if (a.method == "pin") {
    pinAll_.undo("pin", r.lockBefore);
  }
}

void Auth::recordFailLocked(const Attempt& a, const Reserved& r, const std::string& username,
                            const std::string& addr, Time now, Events& out) {
  if (r.addressTripped)
    eventLocked("login_rate_limited",
                fmt::format("{} wrong sign-ins from {} within a minute", byAddress_.limit(), addr), now, out);
  // A lock of zero means this attempt started no pause, so there is nothing more to report.
  if (r.lock <= Duration::zero()) return;
  if (a.method == "password") {
    eventLocked("account_backoff",
                fmt::format("username {} locked for {} after repeated wrong passwords (last from {})",
                            quote(cleanText(username, 64)), formatDuration(r.lock), addr),
                now, out);
  } else if (a.method == "pin") {
    eventLocked("pin_backoff",
                fmt::format("PIN sign-in paused for {} after many wrong PINs across the site (last from {})",
                            formatDuration(r.lock), addr),
                now, out);
  }
}

// Makes space for one more session, with mu_ held. Idle sessions go first so that they don't count
// against either limit, then the person's own oldest, then the oldest of anyone.
void Auth::makeRoomLocked(const std::string& person, Time now, Events& out) {
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = now - it->second.s.seen > opts_.idle ? sessions_.erase(it) : std::next(it);

  // The least recently used of the sessions for which keep() holds.
  auto oldest = [&](auto keep) {
    // Stays end() when no session matches, and erasing end() is undefined, so both callers below
    // make sure that a match exists.
    auto best = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (keep(it->second) && (best == sessions_.end() || it->second.s.seen < best->second.s.seen)) best = it;
    return best;
  };

  auto mine = [&](const Held& h) { return h.person == person; };
  size_t count = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) { return mine(kv.second); });
  // Stops one below the limit: with a limit of 3 and 3 open sessions, one goes and the new one
  // makes 3 again. The test for count > 0 ends the loop when the limit is 0.
  for (; count >= opts_.maxUserSessions && count > 0; count--) sessions_.erase(oldest(mine));

  if (sessions_.size() >= opts_.maxSessions) {
    while (!sessions_.empty() && sessions_.size() >= opts_.maxSessions)
      sessions_.erase(oldest([](const Held&) { return true; }));
    // One event covers the whole sweep, however many sessions it removed.
    eventLocked("session_limit",
                fmt::format("the server reached {} open sessions; the oldest were signed out", opts_.maxSessions),
                now, out);
  }
}

std::optional<Session> Auth::Check(const std::string& token, const std::string& addr) {
  if (token.empty()) return std::nullopt;
  const Time now = clock();
  Events evs;
  std::optional<Session> out;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    Session& s = it->second.s;
    // Idle time is tested before the address, so an expired session used from elsewhere just ends,
    // without an event.
    if (now - s.seen > opts_.idle) {
      sessions_.erase(it);
    } else if (s.addr != addr) {
      // The text reads s, which refers into the map, so the event has to be built before the
      // erase.
      eventLocked("session_address_mismatch",
                  fmt::format("session of {} (signed in from {}) used from {}; signed out", s.username, s.addr, addr),
                  now, evs);
      sessions_.erase(it);
    } else {
      // Each successful check restarts the idle period. The caller gets a copy, which stays valid
      // after the lock is released.
      s.seen = now;
      out = s;
    }
  }
  // Logged after the lock is released, so that writing the log doesn't hold up other threads
  // waiting for mu_.
  logEvents(evs);
  return out;
}

void Auth::Logout(const std::string& token) {
  std::lock_guard lk(mu_);
  sessions_.erase(token);
}

size_t Auth::sessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// Needs mu_ held. The event goes both to the bounded history and to out, which the caller passes
// to logEvents once it has unlocked.
void Auth::eventLocked(std::string kind, std::string detail, Time now, Events& out) {
  SecurityEvent e{now, std::move(kind), std::move(detail)};
  events_.push_back(e);
  while (events_.size() > kMaxEvents) events_.pop_front();
  out.push_back(std::move(e));
}

void Auth::logEvents(const Events& evs) {
  for (const auto& e : evs) log::warn("security event", {{"event", e.kind}, {"detail", e.detail}});
}

void Auth::event(const std::string& kind, const std::string& detail) {
  const Time now = clock();
  Events evs;
  {
    std::lock_guard lk(mu_);
    eventLocked(kind, detail, now, evs);
  }
  logEvents(evs);
}

// Lets through one event per kind and key in a minute and counts the others. With events at 0, 10,
// 20 and 70 seconds, the first is recorded, two are held, and the last is recorded with "(and 2
// more in the last minute)".
void Auth::eventLimited(const std::string& kind, const std::string& key, const std::string& detail) {
  const Time now = clock();
  Events evs;
  {
    std::lock_guard lk(mu_);
    // Keys may be numerous, so a large map is swept of entries a minute old or more, which no
    // longer hold anything back.
    if (quiet_.size() > 10000) {
      for (auto it = quiet_.begin(); it != quiet_.end();)
        it = now - it->second.last >= std::chrono::minutes(1) ? quiet_.erase(it) : std::next(it);
    }
    // The line feed keeps kind and key apart, so that "ab" with "c" and "a" with "bc" get separate
    // entries. A new entry has the default time, which the next test takes as never reported.
    Quiet& q = quiet_[kind + '\n' + key];
    if (q.last != Time{} && now - q.last < std::chrono::minutes(1)) {
      q.held++;
      return;
    }
    std::string text = detail;
    if (q.held > 0) text += fmt::format(" (and {} more in the last minute)", q.held);
    q = Quiet{now, 0};
    eventLocked(kind, text, now, evs);
  }
  logEvents(evs);
}

std::vector<SecurityEvent> Auth::events() const {
  std::lock_guard lk(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace tp
