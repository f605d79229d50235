// What a queue tells the computers that print to it: the printer attributes
// of Get-Printer-Attributes (enough for an operating system to set the queue
// up as a driverless printer: PDF, PWG raster or Apple raster, A4 and other
// sizes, two-sided, colour where a colour machine stands behind the queue),
// the job attributes of every job answer, the queue's URIs and its UUID.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <array>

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

// The most copies a job may ask for (copies-supported is 1 to this).
inline constexpr int kMaxCopies = 999;

// The host used in URIs when a request has no Host header.
inline constexpr std::string_view kDefaultHost = "localhost:8631";

// "ipps://" over TLS, else "ipp://", then the Host (or kDefaultHost), then
// "/ipp/print/" and the queue's name percent-encoded as a path segment.
std::string queueURI(const IppOrigin& origin, const QueueCfg& queue);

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

// The job-state-message of a job that waits for its owner ("held", and
// "failed", which is held again).
inline constexpr std::string_view kHeldJobMessage = "Held until you sign in at a copier";
// The printer-state-message of every queue.
inline constexpr std::string_view kQueueStateMessage = "Jobs wait here until their owner signs in at a copier";

// The address of the release screen, where people sign in and release
// their jobs (printer-more-info): public_url followed by the screen's path
// when the configuration has one, else the scheme of the request's
// listener (https over TLS, else http), its Host (or kDefaultHost) and the
// screen's path.
std::string releaseScreenUrl(const Config& cfg, const IppOrigin& origin);

// The requested-attributes of a request: which attributes the answer keeps.
class RequestedAttrs {
 public:
  // All of them when the request names none, or names "all" or
  // `group` ("printer-description" for printer attributes,
  // "job-description" for job attributes); otherwise the attributes named
  // (another group name such as "job-template" names no attribute).
  explicit RequestedAttrs(ipp_t* request, std::string_view group = "printer-description");
  bool wants(std::string_view name) const;
  bool all() const { return all_; }
  // Whether the request named any attribute at all.
  bool named() const { return !names_.empty(); }

 private:
  bool all_ = true;
  std::vector<std::string> names_;
};

// Which job attributes one job's group carries.
class JobAttrChoice {
 public:
  // The answer's basic eight (job-id, job-uri, job-printer-uri, job-name,
  // job-originating-user-name, job-state, job-state-reasons,
  // time-at-creation), with job-state-message for a job that waits for its
  // owner: the answer of the job operations and of Get-Jobs without
  // requested-attributes.
  static JobAttrChoice basic() { return JobAttrChoice(nullptr, false); }
  // Every job attribute: Get-Job-Attributes without requested-attributes.
  static JobAttrChoice all() { return JobAttrChoice(nullptr, true); }
  // As the request's requested-attributes ask ("all" and "job-description"
  // ask for every one); when it names none: basic, or all with
  // `allByDefault`.
  static JobAttrChoice requested(ipp_t* request, bool allByDefault) { return JobAttrChoice(request, allByDefault); }
  bool wants(std::string_view name) const;

 private:
  JobAttrChoice(ipp_t* request, bool allByDefault);
  bool basic_ = false;
  RequestedAttrs requested_;
};

// What job attributes are made from besides the job.
struct JobFacts {
  std::string queueUri;  // job-printer-uri, and job-uri below it
  Time processStart;     // time-at-* and job-printer-up-time count from it
  Time now;
};

// Appends one job-attributes group with the attributes `want` asks for,
// in this order: the basic eight, then job-state-message (a job that
// waits for its owner), time-at-processing and time-at-completed (seconds
// since the process start of the hand-over to a printer and of the
// printer's report; no-value when there is none), job-printer-up-time.
// time-at-creation counts from the process start to the job's creation,
// negative for a job from before a restart. Appends nothing (no group) when
// `want` asks for none of them; returns how many it appended.
int addJobAttrs(ipp_t* msg, const JobFacts& facts, const Job& job, const JobAttrChoice& want);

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
// alone. After those come the attributes that driverless clients and
// conformance suites look for, each describing the queue as it is: what
// every copier does (no finishing, one output bin, one resolution, normal
// quality), the release screen as printer-more-info, why jobs wait
// (printer-state-message), the media as collections with their margins.
// Returns how many attributes it appended.
int addPrinterAttrs(ipp_t* msg, const PrinterFacts& facts, const RequestedAttrs& want);

// What a queue that offers Apple raster (image/urf) says it takes: its
// `urf-supported` values, and the URF key of its DNS-SD announcement.
inline constexpr std::array<const char*, 6> kUrfSupported = {"V1.4", "CP1", "W8", "SRGB24", "RS300-600", "DM1"};

// Whether the queue has a colour machine behind it: any colour printer when
// the queue has no printer of its own, else its own printer's colour.
bool queueHasColour(const Config& cfg, const QueueCfg& queue);

}  // namespace tp
