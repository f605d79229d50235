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
constexpr size_t kMaxEvents = 200;
}  // namespace

void Auth::recordFailLocked(const std::string& method, const std::string& username, const std::string& addr,
                            Time now, Events& out) {
  if (byAddress_.count(addr, now))
    eventLocked("login_rate_limited",
                fmt::format("{} wrong sign-ins from {} within a minute", byAddress_.limit(), addr), now, out);

  if (method == "password") {
    std::string nuser = normUser(username);
    if (!nuser.empty()) {
      Duration lock = byUser_.fail(nuser, now);
      if (lock > Duration::zero())
        eventLocked("account_backoff",
                    fmt::format("username {} locked for {} after repeated wrong passwords (last from {})",
                                quote(cleanText(username, 64)), formatDuration(lock), addr),
                    now, out);
    }
  } else if (method == "pin") {
    Duration lock = pinAll_.fail("pin", now);
    if (lock > Duration::zero())
      eventLocked("pin_backoff",
                  fmt::format("PIN sign-in paused for {} after many wrong PINs across the site (last from {})",
                              formatDuration(lock), addr),
                  now, out);
  }
}

void Auth::makeRoomLocked(const std::string& person, Time now, Events& out) {
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = now - it->second.s.seen > opts_.idle ? sessions_.erase(it) : std::next(it);

  // The least recently used of the sessions for which keep() holds.
  auto oldest = [&](auto keep) {
    auto best = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (keep(it->second) && (best == sessions_.end() || it->second.s.seen < best->second.s.seen)) best = it;
    return best;
  };

  auto mine = [&](const Held& h) { return h.person == person; };
  size_t count = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) { return mine(kv.second); });
  for (; count >= opts_.maxUserSessions && count > 0; count--) sessions_.erase(oldest(mine));

  if (sessions_.size() >= opts_.maxSessions) {
    while (!sessions_.empty() && sessions_.size() >= opts_.maxSessions)
      sessions_.erase(oldest([](const Held&) { return true; }));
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
    if (now - s.seen > opts_.idle) {
      sessions_.erase(it);
    } else if (s.addr != addr) {
      eventLocked("session_address_mismatch",
                  fmt::format("session of {} (signed in from {}) used from {}; signed out", s.username, s.addr, addr),
                  now, evs);
      sessions_.erase(it);
    } else {
      s.seen = now;
      out = s;
    }
  }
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

std::vector<SecurityEvent> Auth::events() const {
  std::lock_guard lk(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace tp
