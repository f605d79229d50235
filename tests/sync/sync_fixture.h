// A server paired with the fake portal: a configuration folder with
// portal.json, a Server with its store and card links, and a Syncer with
// short limits. Jobs are seeded by writing jobs.json before the store opens.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/card_links.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "server/server.h"
#include "store/job_json.h"
#include "store/store.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "sync/syncer.h"

namespace tp::test {

inline constexpr const char* kHashKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A site configuration as the portal sends it.
inline std::string siteJson(const std::string& extra = "") {
  return std::string(R"({"site": "Portal site", "hash_key": ")") + kHashKey + R"(", "listen": "10.9.9.9:1",
    "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
    "queues": [{"name": "office"}],
    "users": [{"username": "anna", "card_hashes": ["c-anna"]}])" + extra + "}";
}

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

struct SyncSite {
  TempDir dir{"sync"};
  FakePortal portal;
  std::string configPath = dir.file("tarnwey-print.json");
  std::unique_ptr<Server> srv;
  std::unique_ptr<Syncer> syncer;
  Time clock = now();

  // Paired (unless told otherwise), on a local configuration, with the
  // jobs given in the store.
  explicit SyncSite(const std::vector<Job>& jobs = {}, bool paired = true) {
    if (paired) pair();
    Config c;
    c.site = "Local";
    c.listen = "127.0.0.1:8631";
    c.hashKeyHex = kHashKey;
    c.path = configPath;
    if (!c.normalise()) std::abort();
    if (!jobs.empty()) seed(c.spoolDir, jobs);
    auto store = openStore(c.spoolDir);
    auto cards = openCardLinks(c.spoolDir);
    if (!store || !cards) std::abort();
    ServerParts parts;
    parts.config = std::make_shared<ConfigInForce>(std::make_shared<const Config>(c));
    parts.store = std::move(*store);
    parts.cards = std::move(*cards);
    srv = std::make_unique<Server>(std::move(parts), std::stop_token{});
    syncer = std::make_unique<Syncer>(*srv, configPath, options());
  }
  ~SyncSite() { syncer.reset(); }

  Syncer::Options options() {
    Syncer::Options o;
    o.hostname = "print-host";
    o.every = std::chrono::milliseconds(50);
    o.cardLimit = std::chrono::seconds(2);
    o.followPull = std::chrono::seconds(2);
    o.clock = [this] { return clock; };
    return o;
  }

  // Pairs with site `siteId` of the fake portal (portal.json only; the
  // syncer takes it up at its next request or current()).
  void pair(const std::string& siteId = FakePortal::kSiteId) {
    writeFile(dir.file("portal.json"), encodePortal({portal.url(), siteId, FakePortal::kToken}));
  }

  static void seed(const std::string& spool, const std::vector<Job>& jobs) {
    (void)makeDirs(spool, 0700);
    std::map<int64_t, Job> m;
    int64_t next = 1;
    for (const auto& j : jobs) {
      m[j.id] = j;
      next = std::max(next, j.id + 1);
    }
    JsonWriter w(" ");
    jobjson::writeStore(w, m, next);
    writeFile(spool + "/jobs.json", w.take());
  }

  PortalCtx ctx() const { return PortalCtx{}; }
};

inline Job finalJob(int64_t id, const std::string& owner = "anna", const std::string& state = "printed") {
  Job j;
  j.id = id;
  j.queue = "office";
  j.owner = owner;
  j.name = "doc " + std::to_string(id);
  j.format = "application/pdf";
  j.pages = 2;
  j.copies = 1;
  j.state = state;
  j.printer = "p1";
  j.created = Time(std::chrono::seconds(1700000000 + id));
  if (state == "printed") j.done = Time(std::chrono::seconds(1700000100 + id) + std::chrono::milliseconds(250));
  return j;
}

// The ids of the rows of a jobs request.
inline std::vector<int64_t> rowIds(const FakePortal::Request& r) {
  std::vector<int64_t> ids;
  auto v = json::parse(r.body);
  if (!v) return ids;
  for (const auto& row : v->at("jobs").as_array()) ids.push_back(row.at("server_job_id").as_int64());
  return ids;
}

}  // namespace tp::test
