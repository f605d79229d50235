// Job history: every job that reached a final state is reported once per
// final state, 500 rows a pass at most, oldest first, with the owners of
// waiting jobs whom the configuration does not know.
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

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

bool waiting(std::string_view state) {
  return state == jobstate::kHeld || state == jobstate::kIncoming || state == jobstate::kFailed;
}

// What one walk over the store notes, without copying a job: the final
// jobs' ids and states, lowest id first, and the owners of waiting jobs,
// newest first.
struct Walked {
  std::vector<Seen> finals;
  std::vector<std::string> waitingOwners;
};

Walked walkStore(const Store& store) {
  Walked w;
  size_t finals = 0;
  for (const auto& [state, n] : store.countByState())
    if (jobstate::isFinal(state)) finals += static_cast<size_t>(n);
  w.finals.reserve(finals);
  store.forEach([&w](const Job& j) {  // highest id first
    if (jobstate::isFinal(j.state))
      w.finals.push_back({j.id, j.state});
    else if (waiting(j.state))
      w.waitingOwners.push_back(j.owner);
  });
  std::reverse(w.finals.begin(), w.finals.end());
  return w;
}

// The owners the configuration does not know, from the newest job's on,
// at most kMaxUnknownOwners, sorted; each owner's text is looked at once.
std::vector<std::string> unknownOwners(const std::vector<std::string>& owners, const Config& cfg) {
  std::unordered_set<std::string_view> looked;
  std::set<std::string> listed;
  std::vector<std::string> names;
  for (const std::string& owner : owners) {
    if (names.size() >= kMaxUnknownOwners) break;
    if (!looked.insert(owner).second) continue;
    std::string u = normUser(owner);
    if (u.empty() || u == "unknown" || listed.count(u)) continue;
    if (cfg.userByName(owner) != nullptr) continue;
    listed.insert(std::move(u));
    names.push_back(cleanText(owner, 255));
  }
  std::sort(names.begin(), names.end());
  return names;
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
  return unknownOwners(walkStore(srv_.store()).waitingOwners, *srv_.cfg());
}

Status Syncer::pushJobs(const PortalCtx& ctx) {
  // One walk over the store, then one walk along what was reported (both
  // in id order): a pass with nothing to send costs about a scan.
  Walked walked = walkStore(srv_.store());
  const std::vector<Seen>& jobs = walked.finals;
  std::vector<std::string> unknown = unknownOwners(walked.waitingOwners, *srv_.cfg());
  std::string text;
  for (size_t i = 0; i < unknown.size(); i++) text += (i ? "\n" : "") + unknown[i];

  std::vector<int64_t> rowIds;
  bool removed = false;
  bool unknownChanged;
  uint64_t pairing = 0;
  {
    std::lock_guard lk(mu_);
    pairing = resets_;
    // Rows for final jobs not reported in their state; what was reported
    // of a job that is no longer a final job here is dropped.
    auto& pushed = state_.pushed;
    auto p = pushed.begin();
    for (const Seen& j : jobs) {
      while (p != pushed.end() && p->first < j.id) {
        p = pushed.erase(p);
        removed = true;
      }
      const bool reported = p != pushed.end() && p->first == j.id;
      const bool same = reported && p->second == j.state;
      if (reported) ++p;
      if (!same && rowIds.size() < kRowsPerPass) rowIds.push_back(j.id);
    }
    if (p != pushed.end()) {
      pushed.erase(p, pushed.end());
      removed = true;
    }
    unknownChanged = text != state_.unknownSent;
  }

  if (rowIds.empty() && !unknownChanged) {
    if (removed) saveState();
    return {};
  }

  ConfigPtr cfg = srv_.cfg();
  std::vector<std::pair<int64_t, std::string>> sent;
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  for (int64_t id : rowIds) {
    std::optional<Job> j = srv_.store().get(id);
    // A job that left the store or its final state meanwhile waits for the
    // next pass.
    if (!j || !jobstate::isFinal(j->state)) continue;
    writeRow(w, *j, *cfg);
    sent.emplace_back(j->id, j->state);
  }
  w.endArray().key("unknown_owners").beginArray();
  for (const auto& u : unknown) w.string(u);
  w.endArray().endObject();

  // A reset noticed here (a new pairing) makes the rows count for nothing
  // below: they go to the new site at the next pass.
  std::optional<Pairing> paired = current();
  if (!paired) return Error("not paired");
  auto a = portal_->doJson(ctx, *paired, "POST", "/api/print-server/jobs", w.str());
  if (!a) return a.error();
  if (a->status != 200) return answerError(*a);
  // Sent to the site before when the pairing changed meanwhile: the new
  // site still gets them.
  if (!changeStateIf(pairing, [&](SyncState& st) {
        for (const auto& [id, state] : sent) st.pushed[id] = state;
        st.unknownSent = text;
      }))
    return Error("the pairing changed while the job history was sent; the next pass sends it to the new one");
  saveState();
  return {};
}

}  // namespace tp
