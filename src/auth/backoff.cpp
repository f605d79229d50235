#include "auth/backoff.h"

#include <iterator>

namespace tp {

namespace {
// Keys kept before a wrong attempt sweeps out the stale ones, so that
// guesses under ever new names cannot grow the table without bound.
constexpr size_t kSweepAbove = 10000;
}  // namespace

bool Backoff::stale(const Entry& e, Time now) const { return now - e.last > rule_.window && e.until <= now; }

Backoff::Entry* Backoff::live(const std::string& key, Time now) {
  auto it = m_.find(key);
  if (it == m_.end()) return nullptr;
  if (stale(it->second, now)) {
    m_.erase(it);
    return nullptr;
  }
  return &it->second;
}

Duration Backoff::wait(const std::string& key, Time now) {
  Entry* e = live(key, now);
  if (!e || e->until <= now) return Duration::zero();
  return e->until - now;
}

Duration Backoff::lockFor(int fails) const {
  int n = fails - rule_.threshold;
  if (n > 20) n = 20;
  // base x 2^n, capped at max (also when the product would overflow).
  Duration lock = rule_.base;
  for (int i = 0; i < n; i++) {
    if (lock > rule_.max / 2) return rule_.max;
    lock *= 2;
  }
  return lock > rule_.max ? rule_.max : lock;
}

Duration Backoff::fail(const std::string& key, Time now, Time* before) {
  if (m_.size() > kSweepAbove) {
    for (auto it = m_.begin(); it != m_.end();) it = stale(it->second, now) ? m_.erase(it) : std::next(it);
  }
  Entry* e = live(key, now);
  if (!e) e = &m_[key];
  if (before) *before = e->until;
  e->fails++;
  e->last = now;
  if (e->fails < rule_.threshold) return Duration::zero();
  Duration lock = lockFor(e->fails);
  e->until = now + lock;
  return lock;
}

void Backoff::undo(const std::string& key, Time before) {
  auto it = m_.find(key);
  if (it == m_.end()) return;
  Entry& e = it->second;
  if (--e.fails <= 0) {
    m_.erase(it);
    return;
  }
  e.until = e.fails < rule_.threshold ? Time{} : before;
}

}  // namespace tp
