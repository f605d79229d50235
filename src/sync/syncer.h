// The portal link: the sync loop (queued card links, configuration pull,
// job history) and the card-link hook of the release screen, over the
// server's one PortalClient.
//
// Design note: the sync state and its locks
//
//   State: the SyncState of portal-state.json (ETag, the job states
//   reported, queued and mirrored card links, the unknown owners reported)
//   and the number of the pairing it belongs to (`epoch_`, the portal
//   client's). Every operation takes one snapshot of the pairing from the
//   client (current()) and sends all its requests under it; the client
//   drops an answer that crosses a change of pairing. The state starts
//   afresh (the site gets a full pull and every finished job; the queued
//   and mirrored card links are unlinked here, as no configuration will
//   carry them) when
//     - the client holds a pairing other than the one the state belongs
//       to, also after a time unpaired (unpairing alone keeps the state:
//       the same pairing back resumes), or
//     - portal-state.json, once read or written, has gone (`pair` removes
//       it), noticed before every operation and at every save;
//   the fresh state is written at once, so a restart never reads the old
//   one back. What an answer of the portal makes of the state (an ETag
//   kept, jobs or card links marked sent or mirrored) is written only when
//   no such reset came between (`changeStateIf`): an answer from the site
//   before never marks anything done for the new one. A configuration pull
//   answered across a reset is dropped whole (neither applied nor its ETag
//   kept), so the new site's first pull is a full one.
//
//   Who changes it: the loop (run -> tick: flushCards, pull, pushJobs), a
//   card link from the release screen (cardLink, on a worker), the
//   follow-up pull after an accepted link (a task on the server's
//   scheduler), and start-up (forceFullPull).
//
//   Locks: `pullMu_` is held for one whole configuration pull, so pulls
//   never overlap. `mu_` guards epoch_, state_ and the reset count for
//   short reads and writes only; it is taken after pullMu_ and saveMu_,
//   never held across a network request, a call into the card links, the
//   store or a file access. saveState encodes under mu_ and writes outside
//   it (`saveMu_` keeps the writes in order).
//
// Threads: every public member may be called from any thread except an
// I/O thread (the network calls block). The token is never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/card_links.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"
#include "sync/frame.h"
#include "sync/portal_client.h"
#include "sync/portal_file.h"
#include "sync/state.h"

namespace tp {

class Server;

// Merges a configuration from the portal with this computer's settings:
// parses it (the parser's error), requires hash_key ("hash_key is
// missing"), takes the file path, copies listen, public_url, spool_dir,
// spool_quota_mb, spool_share_percent, scan.smtp_listen, scan.allowed_from,
// scan.max_mb, tls_listen, dns_sd, metrics_allow and max_connections_per_address
// from `local` when given and keeps network_search off when `local` has it
// off, and normalises under `rules` (its error).
Result<Config> mergeRemote(std::string_view bytes, const Config* local, const std::string& configPath,
                           const ConfigRules& rules);

// Writes the configuration file as the offline cache (two-space
// indentation, mode 0600, atomic) with the directory's bind_password
// blanked in the written copy.
Status writeConfigCache(const Config& c, const std::string& path);

// Whether the configuration holds an LDAP directory without its bind
// password (as a configuration read from the cache does).
bool directoryLacksPassword(const Config& c);

class Syncer {
 public:
  struct Options {
    std::string hostname;  // empty: this computer's host name
    Duration every = std::chrono::seconds(20);         // pause between passes
    Duration requestLimit = std::chrono::seconds(30);  // one frame request
    Duration cardLimit = std::chrono::seconds(15);     // one card link at the screen
    Duration flushLimit = std::chrono::seconds(15);    // all queued card links of one pass
    Duration followPull = std::chrono::seconds(20);    // the pull after an accepted link
    Duration mirrorFor = std::chrono::hours(24);       // a mirrored link is kept at most this
    std::function<Time()> clock;                       // tp::now when unset
    std::shared_ptr<const HttpClient> client;          // a new one when unset
    // The server's portal client; when unset, one of the Syncer's own over
    // the configuration's folder (with hostname, requestLimit and client).
    std::shared_ptr<PortalClient> portal;
    // The rules a pulled configuration is normalised under; the program
    // hands in the real ones (unset in a test of the link alone).
    ConfigRules rules;
  };

  // Reads portal-state.json (damaged: the warning "portal-state.json is
  // damaged; starting afresh" and an empty state).
  Syncer(Server& srv, std::string configPath, Options opts);
  Syncer(Server& srv, std::string configPath) : Syncer(srv, std::move(configPath), Options{}) {}
  // Stops and waits for the follow-up pulls (started or queued).
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // ---- pairing -------------------------------------------------------------

  // The client's pairing in force (re-read); a pairing other than the one
  // the state belongs to, or portal-state.json gone, resets the sync state
  // first (see the design note).
  std::optional<Pairing> current();
  // The portal client the Syncer sends through.
  PortalClient& portal() { return *portal_; }

  // ---- configuration -------------------------------------------------------

  // The loop: tick, then a pause of `every`, until st (ends within a
  // second of it; a request under way is cancelled).
  void Run(std::stop_token st);
  // One pass: nothing when not paired; flushCards (within flushLimit, so
  // a portal that hangs holds the pull back by that at most), pull,
  // pushJobs, each failure logged.
  void tick(const PortalCtx& ctx);
  // One conditional configuration pull (If-None-Match with the stored
  // ETag). 200: apply, then store the ETag; 304: nothing applied; after
  // either: dropMirrored and saveState. An apply failure is "the
  // configuration from Tarnwey Print was not used: %w" and changes nothing.
  Status pull(const PortalCtx& ctx);
  // Merges, caches (a failure only logged) and swaps in a configuration.
  Status apply(std::string_view body);
  // The next pull fetches the whole configuration.
  void forceFullPull();
  // Writes portal-state.json; a failure is only logged. The file gone
  // since it was last read or written resets the state first.
  void saveState();

  // ---- job history and card links -----------------------------------------

  // Reports finished jobs not yet reported in their state (500 at most,
  // oldest first) with the unknown owners; nothing when nothing changed.
  Status pushJobs(const PortalCtx& ctx);
  // Owners of held, incoming and failed jobs that the configuration does
  // not know, at most 500, sorted.
  std::vector<std::string> heldUnknownOwners();
  // The card links' remote hook: nullopt when not paired; otherwise the
  // final outcome (an accepted link; a refusal; offline or 401: linked
  // locally and queued).
  std::optional<Status> cardLink(const std::string& hash, const std::string& username, bool replace,
                                 const KnownCards& known);
  // Sends the queued card links in order, all under one snapshot of the
  // pairing, until one finds the portal offline, the pairing changes or
  // the context's time is up.
  void flushCards(const PortalCtx& ctx);
  // Drops mirrored links the configuration now carries or older than
  // mirrorFor, and unlinks them locally.
  void dropMirrored();

  // A copy of the sync state (for tests and measurements).
  SyncState state() const;
  const std::string& hostname() const { return portal_->hostname(); }

 private:
  Time nowUtc() const { return opts_.clock ? opts_.clock() : now(); }
  // Sends one card link under `p` for the state numbered `stateNo`; 200
  // makes it linked here and mirrored, unless the state was reset
  // meanwhile (then the error of a changed pairing).
  Status sendCard(const PortalCtx& ctx, const Pairing& p, uint64_t stateNo, const PendingCard& card);
  // The pull after an accepted link, as a task of the server's scheduler.
  void startFollowPull();
  // The state (copied by `read`) and the pairing it belongs to, read under
  // one lock; the number goes to changeStateIf after the request.
  uint64_t pairingFor(const std::function<void(const SyncState&)>& read = {}) const;
  // Applies `change` to the state under mu_ when no reset came since
  // `pairingFor` numbered it; false, changing nothing, when one did.
  bool changeStateIf(uint64_t pairing, const std::function<void(SyncState&)>& change = {});
  // Empties the state and counts the reset; the card links it held.
  std::vector<PendingCard> resetStateLocked();
  // Whether portal-state.json, once read or written, has gone; true once
  // per disappearance.
  bool stateFileGone();
  // Removes the local links of the card links a reset dropped.
  void unlinkDropped(const std::vector<PendingCard>& dropped);

  Server& srv_;
  const std::string configPath_;
  const std::string dir_;
  Options opts_;
  std::shared_ptr<PortalClient> portal_;

  std::mutex pullMu_;  // one pull at a time; taken before mu_
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;  // the pairing state_ belongs to
  SyncState state_;
  // Counts the resets of state_ (a new pairing, portal-state.json gone).
  uint64_t resets_ = 0;
  std::mutex saveMu_;  // portal-state.json writes in order
  // portal-state.json was read or written and has not been seen gone since.
  std::atomic<bool> stateOnDisk_{false};

  std::stop_source stopSrc_;
  std::optional<std::stop_callback<std::function<void()>>> stopRelay_;
  // Follow-up pulls started or queued on the scheduler; the destructor
  // waits for none to be left.
  std::atomic<int> follows_{0};
};

}  // namespace tp
