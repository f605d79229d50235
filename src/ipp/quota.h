// The spool's quota: how many bytes of documents the spool may hold in
// all, and the share of that one client address may hold, so that nobody
// can fill the disk by printing. A document that would go over either is
// refused while it arrives, and a request that finds no room left is
// refused before a job is made.
//
// Design note: the ledger
//
//   The documents on disk are counted from the store (the bytes of every
//   job that still has its document) when an upload begins. What arrives
//   is charged to its upload piece by piece, under the ledger's one lock,
//   against those stored bytes, everything other uploads have charged, and
//   what uploads finished since this one began (an upload is settled only
//   after its job's bytes are saved, so a document is never missed between
//   the store and the ledger; at worst it counts twice for a moment, which
//   only errs on the side of room). The lock is taken alone and held only
//   for the sums: never with the store's lock.
//
// Threads: any; an Upload belongs to the one request that began it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"
#include "config/config.h"

namespace tp {

// Bytes of stored documents: all of them, and those sent from one address.
struct SpoolUse {
  int64_t total = 0;
  int64_t client = 0;
};

// The quota in force: bytes in all and for one client address.
struct SpoolLimits {
  int64_t total = 0;
  int64_t client = 0;
};

class SpoolQuota {
 public:
  // measuredDefault: the quota when the configuration sets none.
  explicit SpoolQuota(int64_t measuredDefault) : default_(measuredDefault) {}
  SpoolQuota(const SpoolQuota&) = delete;
  SpoolQuota& operator=(const SpoolQuota&) = delete;

  // The default quota, measured at start: what the spool's documents hold
  // now (held) and 80 % of the free space of the file system of dir. An
  // error when the file system cannot be asked.
  static Result<int64_t> measureDefault(const std::string& dir, int64_t held);

  // The quota under a configuration: spool_quota_mb MiB, or the measured
  // default when that is not set; each client address spool_share_percent
  // of it.
  SpoolLimits limits(const Config& cfg) const;

  // One document arriving from one client address.
  class Upload {
   public:
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    // Not settled: what was charged is given back uncounted (the document
    // was refused and deleted).
    ~Upload();

    // Whether the spool and the client's share have any room left.
    Status hasRoom() const;
    // Charges n more bytes; a "document larger than ..." error when the
    // spool or the client's share has no room for them (nothing charged).
    Status take(int64_t n);
    // The document's bytes are in the store now: they count as stored.
    void settle();

   private:
    friend class SpoolQuota;
    Upload(SpoolQuota& q, std::string client, SpoolLimits limits) : q_(q), client_(std::move(client)), limits_(limits) {}

    SpoolQuota& q_;
    const std::string client_;
    const SpoolLimits limits_;
    SpoolUse stored_;          // read from the store when it began
    uint64_t settledAtStart_ = 0;
    uint64_t clientSettledAtStart_ = 0;
    int64_t charged_ = 0;
    bool done_ = false;
  };

  // Begins an upload from client under limits. storedUse is asked (outside
  // the ledger's lock) for the stored documents' bytes, all and client's.
  std::unique_ptr<Upload> begin(const std::string& client, SpoolLimits limits,
                                const std::function<SpoolUse(const std::string& client)>& storedUse);

 private:
  struct Client {
    int64_t charged = 0;   // by its uploads under way
    uint64_t settled = 0;  // by its uploads settled since the entry was made
    int uploads = 0;       // under way; the entry goes with the last
  };

  // The room left for an upload, under mu_.
  SpoolUse roomLocked(const Upload& u) const;
  void finish(Upload& u, bool settled);

  const int64_t default_;
  std::mutex mu_;
  int64_t charged_ = 0;   // by every upload under way
  uint64_t settled_ = 0;  // by every upload settled, ever
  std::map<std::string, Client> clients_;
};

}  // namespace tp
