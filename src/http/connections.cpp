/*
 * Counts open connections per client key and in all, and works out how many the process's
 * descriptor limit allows. A place taken by admit() must be given back with release() under the
 * same key, since both counts move together under one mutex.
 */
#include "http/connections.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tp::http {

ConnectionTable::ConnectionTable(size_t perAddress, size_t total)
    : perAddress_(std::max<size_t>(1, perAddress)), total_(std::max<size_t>(1, total)) {}

ConnectionTable::Admit ConnectionTable::admit(const std::string& key) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return Admit::Full;
  // This may insert a zero entry, but perAddress_ is at least 1, so a new key passes the next
  // check and no zero entry stays behind.
  size_t& n = byKey_[key];
  if (n >= perAddress_) return Admit::AddressFull;
  ++n;
  ++open_;
  return Admit::Yes;
}

void ConnectionTable::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second == 0) return;
  if (--it->second == 0) byKey_.erase(it);
  --open_;
}

size_t ConnectionTable::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

Result<size_t> raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return Error::fromErrno(errno).wrap("descriptor limit: ");
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Error::fromErrno(errno).wrap(fmt::format("descriptor limit: raise {} to {}: ", rl.rlim_cur, rl.rlim_max));
    }
  }
  return descriptorLimit();
}

size_t descriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

size_t connectionCapFor(size_t descriptors) {
  constexpr size_t kReserve = 256;
  // 1024 descriptors give 768; 512 or fewer are halved, so 512 gives 256 and 1 still gives 1.
  if (descriptors > 2 * kReserve) return descriptors - kReserve;
  return std::max<size_t>(descriptors / 2, 1);
}

}  // namespace tp::http
