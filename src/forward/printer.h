// Printer back-ends: how a document reaches a configured machine.
//
// Every configured printer is reached through a Printer: an IPP client for
// ipp, ipps, http and https URIs, and a raw socket writer for socket URIs
// (the port-9100 protocol). printerFor chooses between them; each call
// makes a new back-end object, which holds nothing but its IPP request
// counter, so one object serves one send or one follow-up.
//
// Threads: a back-end object may be used from several threads at once; all
// operations block (network I/O) and belong on worker or background
// threads, never on an I/O thread. The stop signal ends an operation early
// with an error of kind Cancelled.
//
// Error texts (the callers put them into the job's error and history):
//   "printer answered HTTP %d"          the IPP answer had a non-2xx status
//   "printer reply: %w"                 the answer was not an IPP message
//   "printer refused: %s"               IPP status 0x0100 or higher, with the
//                                       RFC 8011 name of the status; the
//                                       status is the IppRefusal payload
//   "raw printing cannot report job state", "raw printing cannot cancel a
//   job already sent"                   JobState and Cancel on a raw printer
// and the transport's own errors (dial, write, time-out) unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/format.h"
#include "base/result.h"
#include "config/config.h"

namespace tp {

// What a back-end needs of a job to send it. The document is streamed from
// its file and never read whole into memory.
struct SendJob {
  std::string documentPath;  // the spooled document
  std::string owner;         // requesting-user-name (fitted with ippName)
  std::string name;          // job-name (fitted with ippName)
  std::string format;        // document-format; "" is sent as application/octet-stream
  int copies = 1;            // sent only when above 1
  std::string sides;         // IPP keyword; sent only when not empty
  std::string colourMode;    // print-color-mode keyword; sent only when not empty
};

// The state of a job on the machine, as Get-Job-Attributes reports it.
struct JobStateInfo {
  int state = 0;         // RFC 8011 job-state: 3 pending ... 9 completed; 0 when not said
  int pagesPrinted = 0;  // job-impressions-completed; 0 when not said
};

class Printer {
 public:
  virtual ~Printer() = default;

  // Whether JobState and Cancel work for this machine.
  virtual bool canTrack() = 0;
  // Cancels a job the machine accepted earlier (remoteId from Send).
  virtual Status cancel(std::stop_token st, int remoteId) = 0;
  // The remote job's state and pages printed.
  virtual Result<JobStateInfo> jobState(std::stop_token st, int remoteId) = 0;
  // Hands the document with the job's settings to the machine. Returns the
  // machine's job id, 0 when it gave none (the job cannot be followed).
  virtual Result<int> send(std::stop_token st, const SendJob& job) = 0;
};

// Time limits of the back-ends; tests shorten them.
struct SendLimits {
  // One IPP HTTP request; one raw transfer (the connection's deadline).
  Duration request = std::chrono::minutes(10);
  // Setting up a raw connection.
  Duration rawConnect = std::chrono::seconds(10);
  // A printer that answers Print-Job with server-error-busy is asked again
  // with growing pauses (first, first, then each the sum of the two before:
  // 1, 1, 2, 3, 5, 8 s ...) as long as the pauses add up to at most this,
  // and never past the request limit counted from the first attempt.
  Duration busyRetryFor = std::chrono::minutes(1);
  Duration busyFirstPause = std::chrono::seconds(1);
};

// The back-end for a configured printer: a raw socket writer for scheme
// socket, the IPP client for ipp, ipps, http and https. A URI that does not
// parse (configuration validation prevents it) gives a back-end whose every
// operation fails with the parse error.
std::unique_ptr<Printer> printerFor(const PrinterCfg& printer);
// The same with chosen limits.
std::unique_ptr<Printer> printerForWith(const PrinterCfg& printer, const SendLimits& limits);

}  // namespace tp
