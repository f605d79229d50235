#include "sync/syncer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/version.h"
#include "server/server.h"
#include "metrics/metrics.h"
#include "platform/host.h"

namespace tp {

namespace {

constexpr const char* kStateFile = "portal-state.json";

// What a "portal.json" warning is about: the file's bytes (a hash of
// them) and the error.
std::string portalMark(const std::string& path, const Error& err) {
  auto bytes = readFile(path);
  return fmt::format("{:x} {}", std::hash<std::string>{}(bytes ? *bytes : std::string()), err.message());
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Syncer::Syncer(Server* srv, std::string configPath, Options opts)
    : srv_(srv), configPath_(std::move(configPath)), dir_(dirName(configPath_)), opts_(std::move(opts)) {
  hostname_ = opts_.hostname.empty() ? hostName() : opts_.hostname;
  client_ = opts_.client ? opts_.client : std::make_shared<const HttpClient>();
  if (srv_) stopRelay_.emplace(srv_->stopToken(), [this] { stopSrc_.request_stop(); });

  if (auto text = readFile(joinPath(dir_, kStateFile)); text) {
    stateOnDisk_ = true;
    auto s = decodeState(*text);
    if (s) {
      state_ = std::move(*s);
    } else {
      log::warn("portal-state.json is damaged; starting afresh", {log::Attr(s.error())});
    }
  }
  if (auto p = loadPortal(dir_); p) portal_ = lastPairing_ = *p;
}

Syncer::~Syncer() {
  stopRelay_.reset();
  stopSrc_.request_stop();
  std::lock_guard lk(followMu_);
  follows_.clear();  // joins
}

std::optional<PortalFile> Syncer::current() {
  auto loaded = loadPortal(dir_);
  const std::string mark = loaded ? "" : portalMark(joinPath(dir_, "portal.json"), loaded.error());
  const bool stateGone = stateFileGone();
  bool warn = false;
  const char* reset = nullptr;
  std::vector<PendingCard> dropped;
  std::optional<PortalFile> held;
  {
    std::lock_guard lk(mu_);
    if (!loaded) {
      warn = mark != warnedPortal_;
      warnedPortal_ = mark;
    } else {
      warnedPortal_.clear();
      if (!loaded->has_value()) {
        portal_.reset();
      } else {
        if (lastPairing_ && !(**loaded == *lastPairing_)) reset = "a new pairing";
        portal_ = lastPairing_ = **loaded;
      }
    }
    if (stateGone && !reset) reset = "portal-state.json was removed";
    if (reset) dropped = resetStateLocked();
    held = portal_;
  }
  if (warn) log::warn("portal.json", {log::Attr(loaded.error())});
  if (reset) {
    log::info("the sync state with Tarnwey Print starts afresh", {{"reason", reset}});
    unlinkDropped(dropped);
    saveState();
  }
  return held;
}

Result<HttpAnswer> Syncer::doRaw(const PortalCtx& ctx, const std::string& method, const std::string& path,
                                 const HttpHeaders& extra, std::optional<std::string_view> body, size_t okLimit) {
  std::optional<PortalFile> p = current();
  if (!p) return Error("not paired");
  HttpRequest r;
  r.method = method;
  r.url = p->url + path;
  r.headers = {{"Authorization", "Bearer " + p->token},
               {"User-Agent", std::string("tarnwey-print/") + kVersion},
               {"X-Tarnwey-Version", kVersion},
               {"X-Tarnwey-Hostname", hostname_},
               // libcurl would ask larger bodies to wait for 100 Continue.
               {"Expect", ""}};
  for (const auto& [k, v] : extra) {
    bool replaced = false;
    for (auto& h : r.headers) {
      if (asciiEqualFold(h.first, k)) {
        h.second = v;
        replaced = true;
        break;
      }
    }
    if (!replaced) r.headers.emplace_back(k, v);
  }
  if (body) {
    r.hasBody = true;
    r.body = *body;
  }
  r.limit = std::min(opts_.requestLimit, ctx.left());
  r.maxBody = [okLimit](long status) { return status >= 200 && status < 300 ? okLimit : kMaxPortalAnswer; };
  if (r.limit <= Duration::zero()) return offlineError(Error("the time limit passed", ErrorKind::Timeout));
  auto a = client_->send(ctx.stop, r);
  if (!a) return offlineError(a.error());
  if (a->status >= 500) return offlineError(Error(a->statusLine));
  return a;
}

Result<HttpAnswer> Syncer::doJson(const PortalCtx& ctx, const std::string& method, const std::string& path,
                                  std::optional<std::string_view> json, const HttpHeaders& extra, size_t okLimit) {
  if (!json) return doRaw(ctx, method, path, extra, std::nullopt, okLimit);
  HttpHeaders h{{"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return doRaw(ctx, method, path, h, json, okLimit);
}

Status Syncer::postJSON(const PortalCtx& ctx, const std::string& path, std::string_view json, bool compress) {
  HttpHeaders h{{"Content-Type", "application/json"}};
  std::string packed;
  std::string_view body = json;
  if (compress && json.size() > kCompressAbove) {
    auto z = gzipBytes(json);
    if (!z) return z.error();
    packed = std::move(*z);
    body = packed;
    h.emplace_back("Content-Encoding", "gzip");
  }
  auto a = doRaw(ctx, "POST", path, h, body);
  if (!a) return a.error();
  if (a->status >= 200 && a->status <= 299) return {};
  return answerError(*a);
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

void Syncer::forceFullPull() {
  std::lock_guard lk(mu_);
  state_.etag.clear();
}

void Syncer::saveState() {
  std::vector<PendingCard> dropped;
  {
    // saveMu_ keeps the writes in the order of their encodings.
    std::lock_guard save(saveMu_);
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

std::vector<PendingCard> Syncer::resetStateLocked() {
  std::vector<PendingCard> dropped = std::move(state_.cards);
  dropped.insert(dropped.end(), state_.mirrored.begin(), state_.mirrored.end());
  state_ = SyncState{};
  resets_++;
  return dropped;
}

void Syncer::unlinkDropped(const std::vector<PendingCard>& dropped) {
  if (!srv_) return;
  for (const auto& c : dropped) srv_->cards()->unlink(c.hash, c.username);
}

uint64_t Syncer::pairingFor(const std::function<void(const SyncState&)>& read) const {
  std::lock_guard lk(mu_);
  if (read) read(state_);
  return resets_;
}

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
  std::lock_guard lk(followMu_);
  // Joins the follow-ups that have ended; the list stays short.
  follows_.remove_if([](const Follow& f) { return f.done->load(); });
  PortalCtx ctx = PortalCtx{stopSrc_.get_token()}.within(opts_.followPull);
  auto done = std::make_shared<std::atomic<bool>>(false);
  follows_.push_back(Follow{std::jthread([this, ctx, done] {
                              if (Status st = pull(ctx); !st)
                                log::warn("Tarnwey Print: configuration not updated; working from the last one",
                                          {log::Attr(st.error())});
                              done->store(true);
                            }),
                            done});
}

}  // namespace tp
