// Inside the IPP service: what every operation handler receives, the
// handlers of the dispatch table, and the one function that builds answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "ipp/attrs.h"
#include "ippcodec/message.h"

namespace tp {

class Server;
class PrinterAnswers;

// One decoded request on one queue.
struct IppCall {
  Server& server;
  ConfigPtr cfg;           // the configuration in force when the request came
  QueueCfg queue;          // the queue of the path, as configured
  IppOrigin origin;        // TLS, Host and peer of the HTTP request
  ipp_t* request;          // the decoded message (owned by the caller)
  BufferedReader& body;    // the rest of the body: the document, if any
  // Set by an answer whose printer group came out empty (every requested
  // attribute unknown): the encoder writes the empty group explicitly.
  bool emptyPrinterGroup = false;
  // The cache of Get-Printer-Attributes answers; none: built every time.
  PrinterAnswers* printerAnswers = nullptr;
  // Set by a handler whose answer comes encoded already (a cached one):
  // it is sent as it is, and the returned message only gives its status.
  std::optional<std::string> encoded;
};

// The answer to a request: the request's version and request id (echoed
// when encoded), the status, and the operation attributes; with a message
// (errors) also status-message.
IppPtr ippAnswer(ipp_t* request, ipp_status_t status, std::string_view message = {});
inline IppPtr ippError(ipp_t* request, ipp_status_t status, std::string_view message) {
  return ippAnswer(request, status, message);
}

// Appends an empty group of `tag` to an encoded message that ends with the
// end-of-attributes tag: libcups cannot write a group without attributes.
void appendEmptyGroup(std::string& wire, ipp_tag_t tag);

// Runs the handler of the request's operation code (0x0501 "operation not
// supported" for any other).
IppPtr ippDispatch(IppCall& call);

// The handlers (jobs.cpp): Print-Job (with the document) and Create-Job
// (without), Send-Document, and Close-Job, which ends a job made by
// Create-Job as a Send-Document with last-document would (a job that got
// no document at all is cancelled; one no longer waiting is answered as
// it is).
IppPtr ippPrintJob(IppCall& call, bool withDocument);
IppPtr ippSendDocument(IppCall& call);
IppPtr ippCloseJob(IppCall& call);

// What the job attributes of an answer on this call are made from.
JobFacts jobFacts(const IppCall& call);
// The ok answer with one job's basic attributes.
IppPtr jobAnswer(IppCall& call, const Job& job);

// A refusal of a request: its status and status-message; IPP_STATUS_OK
// when there is none.
struct RequestCheck {
  ipp_status_t status = IPP_STATUS_OK;
  std::string message;
};
// OK when the request's document-format may be printed on the queue, else
// 0x040A with "this queue does not accept <format>".
RequestCheck checkFormat(const Config& cfg, const QueueCfg& queue, ipp_t* request);
// OK when the request asks for no copies or for 1 to kMaxCopies, else
// 0x040B with "copies must be between 1 and 999".
RequestCheck checkCopies(ipp_t* request);
// What Print-Job, Create-Job and Validate-Job check before anything else:
// the format, then the copies.
RequestCheck checkJobRequest(const Config& cfg, const QueueCfg& queue, ipp_t* request);

// The request's job-id: the first operation attribute named job-id whose
// first value is an integer; 0 when there is none (no job has id 0).
int64_t requestJobId(ipp_t* request);

}  // namespace tp
