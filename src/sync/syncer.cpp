/*
 * Keeps this server in step with the portal around one in-memory state that is copied to disk.
 * While paired, each pass of Run sends queued card links, pulls the configuration and reports
 * jobs; a failed pull is logged and the job report still runs. A higher pairing number or the
 * disappearance of the state file resets the state. Work that spans a network request takes a
 * number from pairingFor first and hands it to changeStateIf afterwards, which refuses if a reset
 * came between.
 */
#include "sync/syncer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/scheduler.h"
#include "server/server.h"
#include "metrics/metrics.h"
#include "platform/host.h"

namespace tp {

namespace {

constexpr const char* kStateFile = "portal-state.json";

// Only ENOENT counts as gone; another lstat failure, such as a denied folder, must not cost the
// state. A dangling symbolic link still counts as present.
bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Syncer::Syncer(Server& srv, std::string configPath, Options opts)
    : srv_(srv), configPath_(std::move(configPath)), dir_(dirName(configPath_)), opts_(std::move(opts)) {
  portal_ = opts_.portal;
  if (!portal_)
    portal_ = std::make_shared<PortalClient>(dir_, PortalClient::Options{opts_.hostname, opts_.requestLimit, opts_.client});
  // The state file carries no pairing number, so the pairing in force at start-up is taken as the
  // state's own.
  epoch_ = portal_->epoch();
  stopRelay_.emplace(srv_.stopToken(), [this] { stopSrc_.request_stop(); });

  if (auto text = readFile(joinPath(dir_, kStateFile)); text) {
    // Set for a damaged file too, so that its later removal is still noticed.
    stateOnDisk_ = true;
    auto s = decodeState(*text);
    if (s) {
      state_ = std::move(*s);
    } else {
      log::warn("portal-state.json is damaged; starting afresh", {log::Attr(s.error())});
    }
  }
}

Syncer::~Syncer() {
  // Destroying the callback waits for one running on another thread, so none can reach stopSrc_
  // once it is destroyed.
  stopRelay_.reset();
  stopSrc_.request_stop();
  // A follow-up pull ends within a second of the stop; one the scheduler
  // has not started yet counts down when it is run or dropped.
  for (int n = follows_.load(); n != 0; n = follows_.load()) follows_.wait(n);
}

std::optional<Pairing> Syncer::current() {
  std::optional<Pairing> p = portal_->current();
  const uint64_t epoch = p ? p->epoch : portal_->epoch();
  const bool stateGone = stateFileGone();
  const char* reset = nullptr;
  std::vector<PendingCard> dropped;
  {
    std::lock_guard lk(mu_);
    // Numbers only grow: a caller that read an older one resets nothing.
    if (epoch > epoch_) {
      epoch_ = epoch;
      reset = "a new pairing";
    }
    if (stateGone && !reset) reset = "portal-state.json was removed";
    if (reset) dropped = resetStateLocked();
  }
  // Runs after mu_ is released: saveState locks it again, and a std::mutex locked twice by one
  // thread can deadlock.
  if (reset) {
    log::info("the sync state with Tarnwey Print starts afresh", {{"reason", reset}});
    unlinkDropped(dropped);
    saveState();
  }
  return p;
}

void Syncer::Run(std::stop_token st) {
  while (!st.stop_requested()) {
    tick(PortalCtx{st});
    metrics::beat(metrics::Loop::PortalSync);
    if (!sleepFor(st, opts_.every)) return;
  }
}

void Syncer::tick(const PortalCtx& ctx) {
  if (!current()) return;
  flushCards(ctx.within(opts_.flushLimit));
  if (Status st = pull(ctx); !st)
    log::warn("Tarnwey Print: configuration not updated; working from the last one", {log::Attr(st.error())});
  if (Status st = pushJobs(ctx); !st)
    log::warn("Tarnwey Print: job history not sent; will retry", {log::Attr(st.error())});
}

// With no ETag stored, the pull sends no If-None-Match header and so asks unconditionally.
void Syncer::forceFullPull() {
  std::lock_guard lk(mu_);
  state_.etag.clear();
}

void Syncer::saveState() {
  std::vector<PendingCard> dropped;
  {
    // saveMu_ keeps the writes in the order of their encodings.
    std::lock_guard save(saveMu_);
    // Checked before the write, which would create the file again and hide its removal.
    const bool gone = stateFileGone();
    std::string bytes;
    {
      std::lock_guard lk(mu_);
      if (gone) dropped = resetStateLocked();
      bytes = encodeState(state_);
    }
    if (gone) log::info("the sync state with Tarnwey Print starts afresh", {{"reason", "portal-state.json was removed"}});
    if (Status st = writeFileAtomic(joinPath(dir_, kStateFile), bytes, 0600); !st)
      log::warn("could not save portal-state.json", {log::Attr(st.error())});
    else
      stateOnDisk_ = true;
  }
  unlinkDropped(dropped);
}

bool Syncer::stateFileGone() {
  // Only the caller that sees the flag go down resets: one reset for each
  // time the file goes.
  return stateOnDisk_.load() && missing(joinPath(dir_, kStateFile)) && stateOnDisk_.exchange(false);
}

// The caller holds mu_. Raising resets_ voids the numbers already handed out: a pull that took 4
// finds 5 at changeStateIf and changes nothing.
std::vector<PendingCard> Syncer::resetStateLocked() {
  std::vector<PendingCard> dropped = std::move(state_.cards);
  dropped.insert(dropped.end(), state_.mirrored.begin(), state_.mirrored.end());
  state_ = SyncState{};
  resets_++;
  return dropped;
}

void Syncer::unlinkDropped(const std::vector<PendingCard>& dropped) {
  for (const auto& c : dropped) srv_.cards()->unlink(c.hash, c.username);
}

// `read` runs under mu_, so it must not call anything that locks it. Sharing one lock ties what it
// copies to the number returned.
uint64_t Syncer::pairingFor(const std::function<void(const SyncState&)>& read) const {
  std::lock_guard lk(mu_);
  if (read) read(state_);
  return resets_;
}

// Without `change` this is a check alone, as pull makes before applying an answer.
bool Syncer::changeStateIf(uint64_t pairing, const std::function<void(SyncState&)>& change) {
  std::lock_guard lk(mu_);
  if (resets_ != pairing) return false;
  if (change) change(state_);
  return true;
}

SyncState Syncer::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Syncer::startFollowPull() {
  // Counted down when the task has run or the scheduler dropped it.
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& n) : n(n) { n++; }
    ~Count() {
      if (--n == 0) n.notify_all();
    }
  };
  // Counted before the task is submitted, so the destructor also waits for one still queued.
  // Copies of the task share this one count.
  auto counted = std::make_shared<Count>(follows_);
  PortalCtx ctx = PortalCtx{stopSrc_.get_token()}.within(opts_.followPull);
  srv_.scheduler().submit([this, ctx, counted] {
    if (Status st = pull(ctx); !st)
      log::warn("Tarnwey Print: configuration not updated; working from the last one", {log::Attr(st.error())});
  });
}

}  // namespace tp
