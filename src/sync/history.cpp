// Job history: every job that reached a final state is reported once per
// final state, 500 rows a pass at most, oldest first, with the owners of
// waiting jobs whom the configuration does not know.
#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "base/text.h"
#include "server/server.h"
#include "store/store.h"
#include "sync/syncer.h"

namespace tp {

namespace {

constexpr size_t kRowsPerPass = 500;
constexpr size_t kMaxUnknownOwners = 500;

struct Seen {
  int64_t id;
  std::string state;
};

// The final jobs' ids and states, lowest id first, without copying the
// jobs: the filter notes them under the store's lock and keeps nothing.
std::vector<Seen> finalJobs(const Store& store) {
  std::vector<Seen> out;
  (void)store.list([&out](const Job& j) {
    if (jobstate::isFinal(j.state)) out.push_back({j.id, j.state});
    return false;
  });
  std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.id < b.id; });
  return out;
}

void writeRow(JsonWriter& w, const Job& j, const Config& cfg) {
  w.beginObject()
      .field("server_job_id", j.id)
      .field("username", j.owner)
      .field("printer_id", j.printer)
      .field("queue", j.queue)
      .field("name", j.name)
      .field("pages", j.pages)
      .field("copies", j.copies)
      .field("colour_mode", j.colourMode)
      .field("sides", j.sides)
      .field("state", j.state)
      .field("created", formatTimeSeconds(j.created));
  w.key("done");
  if (j.done)
    w.string(formatTimeSeconds(*j.done));
  else
    w.null();
  w.field("owner_known", cfg.userByName(j.owner) != nullptr).endObject();
}

}  // namespace

std::vector<std::string> Syncer::heldUnknownOwners() {
  struct Waiting {
    int64_t id;
    std::string owner;
  };
  std::vector<Waiting> waiting;
  (void)srv_->store().list([&waiting](const Job& j) {
    if (j.state == jobstate::kHeld || j.state == jobstate::kIncoming || j.state == jobstate::kFailed)
      waiting.push_back({j.id, j.owner});
    return false;
  });
  std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) { return a.id > b.id; });
  ConfigPtr cfg = srv_->cfg();
  std::set<std::string> listed;
  std::vector<std::string> names;
  for (const auto& w : waiting) {
    if (names.size() >= kMaxUnknownOwners) break;
    std::string u = normUser(w.owner);
    if (u.empty() || u == "unknown" || listed.count(u)) continue;
    if (cfg->userByName(w.owner) != nullptr) continue;
    listed.insert(u);
    names.push_back(cleanText(w.owner, 255));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status Syncer::pushJobs(const PortalCtx& ctx) {
  std::vector<Seen> jobs = finalJobs(srv_->store());
  std::vector<std::string> unknown = heldUnknownOwners();
  std::string text;
  for (size_t i = 0; i < unknown.size(); i++) text += (i ? "\n" : "") + unknown[i];

  std::vector<int64_t> rowIds;
  bool removed = false;
  bool unknownChanged;
  {
    std::lock_guard lk(mu_);
    for (const auto& j : jobs) {
      auto it = state_.pushed.find(j.id);
      if ((it == state_.pushed.end() || it->second != j.state) && rowIds.size() < kRowsPerPass) rowIds.push_back(j.id);
    }
    // Both lists are in id order: drop what is no longer a final job here.
    auto present = jobs.begin();
    for (auto it = state_.pushed.begin(); it != state_.pushed.end();) {
      while (present != jobs.end() && present->id < it->first) ++present;
      if (present == jobs.end() || present->id != it->first) {
        it = state_.pushed.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    unknownChanged = text != state_.unknownSent;
  }

  if (rowIds.empty() && !unknownChanged) {
    if (removed) saveState();
    return {};
  }

  ConfigPtr cfg = srv_->cfg();
  std::vector<std::pair<int64_t, std::string>> sent;
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  for (int64_t id : rowIds) {
    std::optional<Job> j = srv_->store().get(id);
    // A job that left the store or its final state meanwhile waits for the
    // next pass.
    if (!j || !jobstate::isFinal(j->state)) continue;
    writeRow(w, *j, *cfg);
    sent.emplace_back(j->id, j->state);
  }
  w.endArray().key("unknown_owners").beginArray();
  for (const auto& u : unknown) w.string(u);
  w.endArray().endObject();

  auto a = doJson(ctx, "POST", "/api/print-server/jobs", w.str());
  if (!a) return a.error();
  if (a->status != 200) return answerError(*a);
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, state] : sent) state_.pushed[id] = state;
    state_.unknownSent = text;
  }
  saveState();
  return {};
}

}  // namespace tp
