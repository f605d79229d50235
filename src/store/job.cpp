#include "store/job.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tp {

namespace jobstate {
namespace {

// The one table of job states: whether a person may release a job in the
// state, whether the state ends the job, and where a job may go from it.
// A state that may go to "expired" expires after the hold time, counted
// from the job's creation or, for a job out at a printer, from when it was
// handed over.
struct StateRule {
  std::string_view name;
  bool releasable;
  bool final;
  bool holdFromRelease;
  std::array<std::string_view, 5> next;  // unused slots are empty
};

constexpr std::array<StateRule, 10> kStateRules{{
    // the document is still arriving (or never came after a Create-Job); a
    // restart or a failed arrival cancels it
    {kIncoming, false, false, false, {kHeld, kCancelled, kExpired}},
    // waiting for its owner; held again when a direct send is refused by
    // policy; failed when the store opens without its whole document
    {kHeld, true, false, false, {kHeld, kSending, kCancelled, kExpired, kFailed}},
    // being handed to a printer now
    {kSending, false, false, false, {kSent, kDelivered, kFailed}},
    // accepted by a printer that reports progress; moved when that printer
    // stops it; expires when the printer never reports it done
    {kSent, false, false, true, {kStalled, kPrinted, kFailed, kSending, kExpired}},
    {kStalled, false, false, true, {kSent, kPrinted, kFailed, kSending, kExpired}},
    {kPrinted, false, true, false, {}},
    {kDelivered, false, true, false, {}},
    // may be released again, cancelled by its owner or expire
    {kFailed, true, false, false, {kSending, kCancelled, kExpired}},
    {kCancelled, false, true, false, {}},
    {kExpired, false, true, false, {}},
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

bool holdsFromRelease(std::string_view state) {
  const StateRule* r = rule(state);
  return r && r->holdFromRelease;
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

Status Job::moveTo(std::string_view to) {
  if (!jobstate::transitionAllowed(state, to))
    return Error(fmt::format("can't go from {} to {}", state.empty() ? "new" : state, to), ErrorKind::Invalid);
  state = std::string(to);
  return {};
}

std::optional<Time> Job::expiresFrom() const {
  if (!jobstate::transitionAllowed(state, jobstate::kExpired)) return std::nullopt;
  if (jobstate::holdsFromRelease(state) && released) return *released;
  return created;
}

void Job::note(std::string what) { note(std::move(what), now()); }

void Job::note(std::string what, Time at) {
  // The oldest entries go before the new one comes, and the list never
  // reserves room past kMaxHistory: a held job's history stays as small as
  // its entries, however often it is noted.
  if (history.size() >= kMaxHistory) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxHistory + 1));
  } else if (history.size() == history.capacity()) {
    history.reserve(std::min(kMaxHistory, std::max<size_t>(4, 2 * history.size())));
  }
  history.push_back(JobEvent{at, std::move(what)});
}

}  // namespace tp
