/*
 * Sends requests to the portal under a numbered snapshot of portal.json and discards what comes
 * back once that number is out of date. current() reads the file and advances the number; doRaw
 * checks it before and after sending, and doJson and postJSON build their headers and bodies on
 * top of doRaw. The overloads without a Pairing take a fresh snapshot for each call, while a
 * caller whose requests belong together passes the same one to all of them.
 */
#include "sync/portal_client.h"

#include <unistd.h>

#include <climits>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/version.h"
#include "platform/host.h"

namespace tp {

namespace {

// What a "portal.json" warning is about: the file's bytes (a hash of
// them) and the error.
std::string portalMark(const std::string& path, const Error& err) {
  // The same error on changed bytes gives a new mark and so a new warning; a file that cannot be
  // read hashes as the empty string and is told apart by the error text.
  auto bytes = readFile(path);
  return fmt::format("{:x} {}", std::hash<std::string>{}(bytes ? *bytes : std::string()), err.message());
}

}  // namespace

Error pairingChangedError() {
  return Error("the pairing with Tarnwey Print changed while the request was under way", ErrorKind::Cancelled);
}

PortalClient::PortalClient(std::string dir, Options opts)
    : dir_(std::move(dir)),
      requestLimit_(opts.requestLimit),
      hostname_(opts.hostname.empty() ? hostName() : opts.hostname),
      http_(opts.http ? opts.http : std::make_shared<const HttpClient>()) {
  // The number stays 0 here, and also at the first pairing current() reads when none was held
  // before.
  if (auto p = loadPortal(dir_); p && p->has_value()) portal_ = lastPairing_ = **p;
}

std::optional<Pairing> PortalClient::current() {
  auto loaded = loadPortal(dir_);
  const std::string mark = loaded ? "" : portalMark(joinPath(dir_, "portal.json"), loaded.error());
  bool warn = false;
  std::optional<Pairing> held;
  {
    std::lock_guard lk(mu_);
    if (!loaded) {
      warn = mark != warned_;
      warned_ = mark;
    } else {
      // Forgets the last warning, so the same fault coming back after a good read is logged again.
      warned_.clear();
      if (!loaded->has_value()) {
        portal_.reset();
      } else {
        // Pairing A has number 0; unpaired and then A again it is still 0, but A, B, A gives 0, 1,
        // 2, so a request from the first A no longer counts.
        if (lastPairing_ && !(**loaded == *lastPairing_)) epoch_++;
        portal_ = lastPairing_ = **loaded;
      }
    }
    if (portal_) held = Pairing{*portal_, epoch_};
  }
  if (warn) log::warn("portal.json", {log::Attr(loaded.error())});
  return held;
}

uint64_t PortalClient::epoch() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

Result<HttpAnswer> PortalClient::doRaw(const PortalCtx& ctx, const Pairing& p, const std::string& method,
                                       const std::string& path, const HttpHeaders& extra,
                                       std::optional<std::string_view> body, size_t okLimit) {
  if (!holds(p)) return pairingChangedError();
  HttpRequest r;
  r.method = method;
  r.url = p.file.url + path;
  r.headers = {{"Authorization", "Bearer " + p.file.token},
               {"User-Agent", std::string("tarnwey-print/") + kVersion},
               {"X-Tarnwey-Version", kVersion},
               {"X-Tarnwey-Hostname", hostname_},
               // libcurl would ask larger bodies to wait for 100 Continue.
               {"Expect", ""}};
  for (const auto& [k, v] : extra) {
    bool replaced = false;
    for (auto& h : r.headers) {
      // An extra header overrides regardless of case, so the request does not carry both spellings
      // of a name.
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
  r.limit = std::min(requestLimit_, ctx.left());
  r.maxBody = [okLimit](long status) { return status >= 200 && status < 300 ? okLimit : kMaxPortalAnswer; };
  // With the deadline already passed nothing is sent and the result counts as offline, so cardLink
  // goes on to link the card locally.
  if (r.limit <= Duration::zero()) return offlineError(Error("the time limit passed", ErrorKind::Timeout));
  auto a = http_->send(ctx.stop, r);
  // Whatever came back went to the pairing before: it counts for nothing.
  if (!holds(p)) return pairingChangedError();
  // Comes after the pairing check, so a send that failed under an ended pairing is Cancelled, not
  // Offline, and cardLink does not queue the card for the new site.
  if (!a) return offlineError(a.error());
  if (a->status >= 500) return offlineError(Error(a->statusLine));
  return a;
}

Result<HttpAnswer> PortalClient::doJson(const PortalCtx& ctx, const Pairing& p, const std::string& method,
                                        const std::string& path, std::optional<std::string_view> json,
                                        const HttpHeaders& extra, size_t okLimit) {
  if (!json) return doRaw(ctx, p, method, path, extra, std::nullopt, okLimit);
  HttpHeaders h{{"Content-Type", "application/json"}};
  // doRaw lets later entries win, so a Content-Type in extra replaces this one.
  h.insert(h.end(), extra.begin(), extra.end());
  return doRaw(ctx, p, method, path, h, json, okLimit);
}

Status PortalClient::postJSON(const PortalCtx& ctx, const Pairing& p, const std::string& path, std::string_view json,
                              bool compress) {
  HttpHeaders h{{"Content-Type", "application/json"}};
  // Declared outside the if because body still views it while doRaw runs.
  std::string packed;
  std::string_view body = json;
  if (compress && json.size() > kCompressAbove) {
    auto z = gzipBytes(json);
    if (!z) return z.error();
    packed = std::move(*z);
    body = packed;
    h.emplace_back("Content-Encoding", "gzip");
  }
  auto a = doRaw(ctx, p, "POST", path, h, body);
  if (!a) return a.error();
  if (a->status >= 200 && a->status <= 299) return {};
  return answerError(*a);
}

Result<HttpAnswer> PortalClient::doJson(const PortalCtx& ctx, const std::string& method, const std::string& path,
                                        std::optional<std::string_view> json, const HttpHeaders& extra,
                                        size_t okLimit) {
  std::optional<Pairing> p = current();
  if (!p) return Error("not paired");
  return doJson(ctx, *p, method, path, json, extra, okLimit);
}

Status PortalClient::postJSON(const PortalCtx& ctx, const std::string& path, std::string_view json, bool compress) {
  std::optional<Pairing> p = current();
  if (!p) return Error("not paired");
  return postJSON(ctx, *p, path, json, compress);
}

}  // namespace tp
