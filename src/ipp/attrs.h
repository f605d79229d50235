// What a queue tells the computers that print to it: the printer attributes
// of Get-Printer-Attributes (enough for an operating system to set the queue
// up as a driverless printer: PDF, PWG raster or Apple raster, A4 and other
// sizes, two-sided, colour where a colour machine stands behind the queue),
// the job attributes of every job answer, the queue's URIs and its UUID.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cups/ipp.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "store/job.h"

namespace tp {

// What the IPP service takes from the HTTP request that carried a message.
struct IppOrigin {
  bool tls = false;    // arrived over the TLS listener
  std::string host;    // the Host header as sent; may be empty
  std::string remote;  // the peer's address, "ip:port" or "[v6]:port"
};

// The host used in URIs when a request has no Host header.
inline constexpr std::string_view kDefaultHost = "localhost:8631";

// "ipps://" over TLS, else "ipp://", then the Host (or kDefaultHost), then
// "/ipp/print/" and the queue's name percent-encoded as a path segment.
std::string queueUri(const IppOrigin& origin, const QueueCfg& queue);

// A stable UUID (36 characters) for a name: the HMAC-SHA-256 of the trimmed
// name under a key that is the same in every installation, shaped as a
// version 4, variant a UUID. The same site and queue name give the same
// UUID across restarts and installations.
std::string uuidFrom(std::string_view name);

// The IPP job-state and its one job-state-reasons keyword for a job state
// of the store; unknown states answer pending with "none".
struct IppJobState {
  ipp_jstate_t state;
  const char* reason;
};
IppJobState ippJobState(std::string_view state);

// Appends attributes-charset "utf-8" and attributes-natural-language
// "en-gb" to the operation attributes: every answer carries them first.
void addOpAttrs(ipp_t* msg);

// Appends one job-attributes group: job-id, job-uri, job-printer-uri,
// job-name, job-originating-user-name, job-state, job-state-reasons and
// time-at-creation (seconds from the process start to the job's creation,
// negative for a job from before a restart).
void addJobAttrs(ipp_t* msg, const std::string& queueUri, const Job& job, Time processStart);

// The requested-attributes of a request: which attributes the answer keeps.
class RequestedAttrs {
 public:
  // All of them when the request names none, or names "all" or
  // "printer-description"; otherwise the attributes named (a group name
  // such as "job-template" names no attribute).
  explicit RequestedAttrs(ipp_t* request);
  bool wants(std::string_view name) const;
  bool all() const { return all_; }

 private:
  bool all_ = true;
  std::vector<std::string> names_;
};

// What the printer attributes of one queue are made from.
struct PrinterFacts {
  const Config& cfg;
  const QueueCfg& queue;
  IppOrigin origin;
  int heldJobs = 0;      // the queue's jobs in state "held"
  Time processStart;     // for printer-up-time
  Time now;
};

// Appends the printer-attributes group of Get-Printer-Attributes in its
// fixed order, keeping only the attributes `want` asks for (an empty group
// when it asks for none of them). The raster rows come only when the queue
// offers image/pwg-raster or image/urf. A queue that accepts no format at
// all (its printers have none in common) offers application/octet-stream
// alone. Returns how many attributes it appended.
int addPrinterAttrs(ipp_t* msg, const PrinterFacts& facts, const RequestedAttrs& want);

// Whether the queue has a colour machine behind it: any colour printer when
// the queue has no printer of its own, else its own printer's colour.
bool queueHasColour(const Config& cfg, const QueueCfg& queue);

}  // namespace tp
