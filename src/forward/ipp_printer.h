// The IPP client back-end (ipp, ipps, http and https printer URIs).
//
// Requests go as HTTP POSTs to the printer's HTTP address; the printer-uri
// sent in them is the URI in IPP form:
//   ipp://h/p      posted to http://h:631/p,   printer-uri ipp://h/p
//   ipps://h/p     posted to https://h:631/p,  printer-uri ipps://h/p
//   http://h/p     posted to http://h/p (80),  printer-uri ipp://h/p
//   https://h/p    posted to https://h/p (443), printer-uri ipps://h/p
// An IPv6 host is written in brackets. Every request carries the next
// request id of this object, the first being 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "forward/printer.h"
#include "ippcodec/message.h"
#include "uri/uri.h"

namespace tp {

class IppPrinter : public Printer {
 public:
  // Makes both addresses from a printer URI (parsePrinterUri). Errors: the
  // URI does not parse, or its scheme is not ipp, ipps, http or https.
  static Result<std::unique_ptr<IppPrinter>> create(const std::string& uri, const SendLimits& limits = {});
  static Result<std::unique_ptr<IppPrinter>> create(const Uri& uri, const SendLimits& limits = {});

  // The URI in IPP form, sent as printer-uri.
  const std::string& uri() const { return uri_; }
  // The HTTP address requests are posted to.
  const std::string& httpAddress() const { return http_; }

  // A new request for op: version 2.0, the next request id, and the
  // operation attributes attributes-charset "utf-8",
  // attributes-natural-language "en-gb" and printer-uri, in that order.
  IppPtr request(ipp_op_t op);

  // Posts msg, followed by the document doc (its docSize bytes) when doc
  // is set, and decodes the answer. A transport error is returned
  // unchanged; then "printer answered HTTP %d", "printer reply: %w" and
  // "printer refused: %s" (payload IppRefusal) as the header of this unit
  // describes. The request is bounded by limit and the stop signal.
  Result<IppPtr> exchange(std::stop_token st, ipp_t* msg, Reader* doc, uint64_t docSize,
                              const std::string& docPath, Duration limit);

  bool CanTrack() override { return true; }
  Status Cancel(std::stop_token st, int remoteID) override;
  Result<JobStateInfo> JobState(std::stop_token st, int remoteID) override;
  // Print-Job with the document. A printer that answers server-error-busy
  // (it takes one job at a time) is asked again after the pauses that
  // SendLimits describes before the refusal is reported.
  Result<int> Send(std::stop_token st, const SendJob& job) override;

 private:
  IppPrinter() = default;

  std::string uri_;
  std::string http_;
  std::string shownHTTP_;  // http_ without user information, for error texts
  SendLimits limits_;
  std::atomic<uint32_t> reqID_{0};
};

}  // namespace tp
