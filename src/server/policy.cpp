// What a person may print and what fits a machine: the page allowance, the
// colour and two-sided rules, the make family and the formats.
#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "server/owners.h"
#include "server/server.h"
#include "store/store.h"
#include "uri/uri.h"

namespace tp {

namespace {

// The allowance window opens this long before the configuration in force
// was first seen: pages sent shortly before it arrived may not be in the
// portal's figure yet.
constexpr auto kQuotaSlack = std::chrono::minutes(3);

int64_t pagesOf(const Job& j) { return int64_t(j.pages) * std::max(j.copies, 1); }

bool isColourOff(const std::string& colourMode) { return colourMode == "monochrome"; }

// A raw-socket machine takes the document as it is: its colour cannot be
// switched off by a job setting. (The configuration has checked every
// printer address; a machine whose address is not one cannot switch.)
bool canSwitchColour(const PrinterCfg& machine) {
  auto u = parsePrinterUri(machine.uri);
  return u && u->scheme() != "socket";
}

}  // namespace

Policy ReleaseEngine::policyFor(const ConfigPtr& c, const std::string& username) {
  Policy p;
  const UserCfg* u = c ? c->userByName(username) : nullptr;
  if (!u) return p;
  p.colourAllowed = u->colourAllowed.value_or(true);
  p.forceDuplex = u->forceDuplex;
  if (u->remainingPages) p.remaining = std::max<int64_t>(0, *u->remainingPages - localUsage(c, username));
  return p;
}

int64_t ReleaseEngine::localUsage(const ConfigPtr& c, const std::string& username) {
  const Time from = hub_.quotaSeen() - kQuotaSlack;
  OwnerMatch mine(c, username);
  int64_t used = 0;
  hub_.store().forEach([&](const Job& j) {
    if (!j.released || !mine.owns(j.owner)) return;
    const std::string& s = j.state;
    bool counts = false;
    if (s == jobstate::kSent || s == jobstate::kSending || s == jobstate::kStalled) {
      counts = true;
    } else if (s == jobstate::kPrinted || s == jobstate::kDelivered) {
      Time finished = j.done ? *j.done : *j.released;
      counts = finished >= from;
    }
    if (counts) used += pagesOf(j);
  });
  return used;
}

Status ReleaseEngine::checkAllowance(const Policy& policy, const std::vector<Job>& jobs) {
  if (!policy.remaining) return {};
  int64_t needed = 0;
  for (const Job& j : jobs)
    if (jobstate::isReleasable(j.state)) needed += pagesOf(j);
  if (*policy.remaining < needed) return quotaError({*policy.remaining, needed});
  return {};
}

Result<JobSettings> ReleaseEngine::jobSettings(ReleaseOpts opts, const Policy& policy, const PrinterCfg& machine,
                                        const Job& job) {
  JobSettings out{job.colourMode, job.sides};
  if ((opts.mono || !policy.colourAllowed) && machine.colour && !isColourOff(job.colourMode)) {
    if (!canSwitchColour(machine)) {
      if (policy.colourAllowed)
        return Error(fmt::format("{} can't be switched to black and white on {}", job.name, machine.name));
      return Error(fmt::format(
          "{} can't be switched to black and white on {}, and colour printing isn't on for your account; "
          "use another printer",
          job.name, machine.name));
    }
    out.colour = "monochrome";
  }
  if ((opts.duplex || policy.forceDuplex) && (job.sides.empty() || job.sides == "one-sided"))
    out.sides = "two-sided-long-edge";
  return out;
}

Status ReleaseEngine::canPrintOn(const PrinterCfg& machine, const Job& job) {
  if (!job.family.empty()) {
    if (machine.family == job.family) return {};
    return Error(fmt::format("{} was prepared for a different make of machine", job.name));
  }
  if (job.format == "application/octet-stream") return {};
  static const std::vector<std::string> kDefaultFormats{"application/pdf"};
  const auto& formats = machine.formats.empty() ? kDefaultFormats : machine.formats;
  if (std::find(formats.begin(), formats.end(), job.format) != formats.end()) return {};
  return Error(fmt::format("{} can't print on {} ({})", job.name, machine.name, job.format));
}

}  // namespace tp
