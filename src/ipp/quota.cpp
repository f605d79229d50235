/*
 * Weighs each arriving document against a total and a per-client byte limit. begin() notes the
 * settled counters and then the stored bytes, take() adds each piece to the shared charges, and
 * settle() or the destructor ends the upload through finish(). The stored figure stays fixed for
 * an upload's life, so bytes settled meanwhile reach it as the growth of those counters.
 */
#include "ipp/quota.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tp {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int kDefaultSharePercent = 25;

Error noRoom(const char* where, int64_t room) {
  return Error(fmt::format("document larger than the {} MB left {}", std::max<int64_t>(room, 0) / kMiB, where),
               ErrorKind::Invalid);
}

}  // namespace

Result<int64_t> SpoolQuota::measureDefault(const std::string& dir, int64_t held) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return Error::fromErrno(errno, "statvfs " + dir);
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  // Dividing first keeps the product from overflowing; 1009 free bytes give 100 * 8 = 800.
  const uint64_t share = free / 10 * 8;
  // Half the signed range, so that adding held below has headroom.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2);
  return static_cast<int64_t>(std::min(share, kMax)) + std::max<int64_t>(held, 0);
}

SpoolLimits SpoolQuota::limits(const Config& cfg) const {
  SpoolLimits l;
  if (cfg.spoolQuotaMb > 0) {
    constexpr int64_t kMaxMb = std::numeric_limits<int64_t>::max() / kMiB;
    l.total = std::min(cfg.spoolQuotaMb, kMaxMb) * kMiB;
  } else {
    l.total = default_;
  }
  const int percent = cfg.spoolSharePercent >= 1 && cfg.spoolSharePercent <= 100 ? cfg.spoolSharePercent
                                                                                  : kDefaultSharePercent;
  // Whole hundreds and remainder are scaled apart so that a huge total cannot overflow: 250 at 25
  // % is 2 * 25 + 50 * 25 / 100 = 62.
  l.client = l.total / 100 * percent + l.total % 100 * percent / 100;
  return l;
}

std::unique_ptr<SpoolQuota::Upload> SpoolQuota::begin(
    const std::string& client, SpoolLimits limits, const std::function<SpoolUse(const std::string&)>& storedUse) {
  std::unique_ptr<Upload> u(new Upload(*this, client, limits));
  {
    std::lock_guard lock(mu_);
    Client& c = clients_[client];
    c.uploads++;
    u->settledAtStart_ = settled_;
    u->clientSettledAtStart_ = c.settled;
  }
  // Read after the counters above: whatever settles from here on is
  // counted through them, whatever settled before is in the store.
  u->stored_ = storedUse(client);
  return u;
}

SpoolUse SpoolQuota::roomLocked(const Upload& u) const {
  const Client& c = clients_.at(u.client_);
  const int64_t settledSince = static_cast<int64_t>(settled_ - u.settledAtStart_);
  const int64_t clientSettledSince = static_cast<int64_t>(c.settled - u.clientSettledAtStart_);
  return {u.limits_.total - (u.stored_.total + charged_ + settledSince),
          u.limits_.client - (u.stored_.client + c.charged + clientSettledSince)};
}

// Moves the charge to the settled counters under one lock, so no other upload sees the bytes in
// neither place.
void SpoolQuota::finish(Upload& u, bool settled) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(u.client_);
  charged_ -= u.charged_;
  it->second.charged -= u.charged_;
  if (settled) {
    settled_ += static_cast<uint64_t>(u.charged_);
    it->second.settled += static_cast<uint64_t>(u.charged_);
  }
  // The client's settled count restarts at zero with a new entry, which is harmless because no
  // upload holding an older snapshot of it remains.
  if (--it->second.uploads == 0) clients_.erase(it);
}

SpoolQuota::Upload::~Upload() {
  if (!done_) q_.finish(*this, false);
}

Status SpoolQuota::Upload::hasRoom() const {
  std::lock_guard lock(q_.mu_);
  SpoolUse room = q_.roomLocked(*this);
  if (room.total <= 0) return noRoom("in the spool", room.total);
  if (room.client <= 0) return noRoom("for this computer", room.client);
  return {};
}

Status SpoolQuota::Upload::take(int64_t n) {
  if (n <= 0) return {};
  std::lock_guard lock(q_.mu_);
  SpoolUse room = q_.roomLocked(*this);
  // The messages name the room there was for this document.
  if (n > room.total) return noRoom("in the spool", room.total + charged_);
  // The room already excludes this upload's own charges, so they are added back: 30 left after
  // charging 70 is reported as 100, in whole MB.
  if (n > room.client) return noRoom("for this computer", room.client + charged_);
  charged_ += n;
  q_.charged_ += n;
  q_.clients_.at(client_).charged += n;
  return {};
}

void SpoolQuota::Upload::settle() {
  if (done_) return;
  // Set first, so the destructor does not finish the upload a second time.
  done_ = true;
  q_.finish(*this, true);
}

}  // namespace tp
