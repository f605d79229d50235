// The portal client: the one way this server speaks to the portal. It
// holds a snapshot of the pairing (portal.json beside the configuration
// file) and sends the request frame under a snapshot its caller took, so
// that an answer counts only under the pairing it went out under.
//
// Design note: the pairing snapshot
//
//   State: the pairing in force (`portal_`, re-read from portal.json by
//   current(), so pairing, re-pairing and unpairing take effect without a
//   restart), the last pairing held (`lastPairing_`, kept while unpaired),
//   its number (`epoch_`, which counts the changes from one pairing to a
//   different one; unpairing alone and the same pairing back keep it) and
//   what the last "portal.json" warning was about (`warned_`). A
//   portal.json that does not read keeps the pairing held and is warned
//   about once per change of the file.
//
//   Who changes it: current(), from any thread (the sync loop, a card link
//   at the release screen, the printer search, the directory sync, a
//   cloud upload).
//
//   A request names the Pairing it goes out under. It is not sent when the
//   pairing has changed since that snapshot was taken, and its answer is
//   dropped (an error of kind Cancelled) when the pairing changed while it
//   was under way: whatever the caller does with an answer, it does under
//   the pairing the request went to.
//
//   Lock: `mu_` guards the four fields above for short reads and writes
//   only; never held across a file read, a log line or a request.
//
// Threads: any thread except an I/O thread (requests block). The token is
// never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/format.h"
#include "base/http_client.h"
#include "base/result.h"
#include "sync/frame.h"
#include "sync/portal_file.h"

namespace tp {

// One snapshot of the pairing: what portal.json said and the number of
// the pairing it belongs to.
struct Pairing {
  PortalFile file;
  uint64_t epoch = 0;
};

class PortalClient {
 public:
  struct Options {
    std::string hostname;                              // empty: this computer's host name
    Duration requestLimit = std::chrono::seconds(30);  // one request at most
    std::shared_ptr<const HttpClient> http;            // a new one when unset
  };

  // Reads portal.json in dir (a file that does not read: no pairing held,
  // warned about at the first current()).
  PortalClient(std::string dir, Options opts);
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // Re-reads portal.json and returns the pairing in force: no file
  // unpairs; a file that does not read keeps the pairing held (warning
  // "portal.json", once per change of the file); a pairing other than the
  // last one held takes the next number.
  std::optional<Pairing> current();
  // The number of the pairing last read (see the design note).
  uint64_t epoch() const;
  // Whether the pairing `p` was taken under is still the one held.
  bool holds(const Pairing& p) const { return epoch() == p.epoch; }

  // One authenticated request under `p`: Authorization, User-Agent,
  // X-Tarnwey-Version, X-Tarnwey-Hostname, then `extra` (replacing headers
  // of the same name). Transport failures and status 500 and above are
  // offline errors; any status below 500 is an answer. A 2xx body is read
  // up to okLimit bytes, any other up to kMaxPortalAnswer. The error
  // "the pairing with Tarnwey Print changed while the request was under
  // way" (kind Cancelled) when `p` is no longer held, before or after the
  // request. Bounded by the context and by requestLimit.
  Result<HttpAnswer> doRaw(const PortalCtx& ctx, const Pairing& p, const std::string& method, const std::string& path,
                           const HttpHeaders& extra, std::optional<std::string_view> body,
                           size_t okLimit = kMaxPortalAnswer);
  // doRaw with a JSON body (Content-Type application/json first, then extra).
  Result<HttpAnswer> doJson(const PortalCtx& ctx, const Pairing& p, const std::string& method, const std::string& path,
                            std::optional<std::string_view> json, const HttpHeaders& extra = {},
                            size_t okLimit = kMaxPortalAnswer);
  // POSTs a JSON report, gzip-compressed above kCompressAbove bytes when
  // allowed; success is any 2xx, otherwise answerError.
  Status postJSON(const PortalCtx& ctx, const Pairing& p, const std::string& path, std::string_view json, bool compress);

  // The same under the pairing in force (current()); "not paired" when
  // there is none.
  Result<HttpAnswer> doJson(const PortalCtx& ctx, const std::string& method, const std::string& path,
                            std::optional<std::string_view> json, const HttpHeaders& extra = {},
                            size_t okLimit = kMaxPortalAnswer);
  Status postJSON(const PortalCtx& ctx, const std::string& path, std::string_view json, bool compress);

  const std::string& hostname() const { return hostname_; }

 private:
  const std::string dir_;
  const Duration requestLimit_;
  const std::string hostname_;
  const std::shared_ptr<const HttpClient> http_;

  mutable std::mutex mu_;
  std::optional<PortalFile> portal_;       // in force
  std::optional<PortalFile> lastPairing_;  // the last held, kept while unpaired
  uint64_t epoch_ = 0;
  // What the last "portal.json" warning was about (the file's bytes and
  // the error); empty while the file reads.
  std::string warned_;
};

// "the pairing with Tarnwey Print changed while the request was under way"
// (kind Cancelled).
Error pairingChangedError();

}  // namespace tp
