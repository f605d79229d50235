#include "store/job.h"

#include <algorithm>
#include <array>

namespace tp {

namespace jobstate {
namespace {

// The one table of job states: whether a person may release a job in the
// state, whether the state ends the job, and where a job may go from it.
struct StateRule {
  std::string_view name;
  bool releasable;
  bool final;
  std::array<std::string_view, 4> next;  // unused slots are empty
};

constexpr std::array<StateRule, 10> kStateRules{{
    // the document is still arriving; a restart or a failed arrival cancels it
    {kIncoming, false, false, {kHeld, kCancelled}},
    // waiting for its owner; held again when a direct send is refused by policy
    {kHeld, true, false, {kHeld, kSending, kCancelled, kExpired}},
    // being handed to a printer now
    {kSending, false, false, {kSent, kDelivered, kFailed}},
    // accepted by a printer that reports progress; moved when that printer stops it
    {kSent, false, false, {kStalled, kPrinted, kFailed, kSending}},
    {kStalled, false, false, {kSent, kPrinted, kFailed, kSending}},
    {kPrinted, false, true, {}},
    {kDelivered, false, true, {}},
    // may be released again, cancelled by its owner or expire
    {kFailed, true, false, {kSending, kCancelled, kExpired}},
    {kCancelled, false, true, {}},
    {kExpired, false, true, {}},
}};

const StateRule* rule(std::string_view state) {
  for (const auto& r : kStateRules)
    if (r.name == state) return &r;
  return nullptr;
}

}  // namespace

bool isKnown(std::string_view state) { return rule(state) != nullptr; }

bool isReleasable(std::string_view state) {
  const StateRule* r = rule(state);
  return r && r->releasable;
}

bool isFinal(std::string_view state) {
  const StateRule* r = rule(state);
  return r && r->final;
}

bool transitionAllowed(std::string_view from, std::string_view to) {
  if (from.empty()) return to == kIncoming;
  const StateRule* r = rule(from);
  if (!r || to.empty()) return false;
  return std::find(r->next.begin(), r->next.end(), to) != r->next.end();
}

const std::vector<std::string_view>& all() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& r : kStateRules) v.push_back(r.name);
    return v;
  }();
  return names;
}

}  // namespace jobstate

void Job::note(std::string what) { note(std::move(what), now()); }

void Job::note(std::string what, Time at) {
  history.push_back(JobEvent{at, std::move(what)});
  if (history.size() > kMaxHistory)
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxHistory));
}

}  // namespace tp
