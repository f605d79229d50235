/*
 * Sends print jobs to an IPP printer and asks about or cancels them afterwards. create derives the
 * address to post to and the printer-uri once; each operation then builds a message with request,
 * adds its own attributes and passes it to exchange, which encodes, posts, decodes and turns an
 * IPP refusal into an error with its status as payload. Send reads that payload to decide whether
 * to try again. The addresses and limits are set in create, while the request counter advances
 * with each message.
 */
#include "forward/ipp_printer.h"

#include <chrono>

#include <fmt/format.h>

#include "base/stop.h"
#include "base/text.h"
#include "forward/http_post.h"
#include "forward/net.h"
#include "spool/document.h"
#include "uri/uri.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kBusy = IPP_STATUS_ERROR_BUSY;

void addName(ipp_t* msg, ipp_tag_t group, const char* name, const std::string& value) {
  ippAddString(msg, group, IPP_TAG_NAME, name, nullptr, value.c_str());
}

}  // namespace

Result<std::unique_ptr<IppPrinter>> IppPrinter::create(const std::string& text, const SendLimits& limits) {
  auto u = parsePrinterUri(text);
  if (!u) return u.error();
  return create(*u, limits);
}

Result<std::unique_ptr<IppPrinter>> IppPrinter::create(const Uri& u, const SendLimits& limits) {
  const std::string& scheme = u.scheme();
  if (scheme != "ipp" && scheme != "ipps" && scheme != "http" && scheme != "https")
    return Error(fmt::format("printer uri {}: unsupported scheme {}", quote(u.redacted()), quote(scheme)),
                 ErrorKind::Invalid);

  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<IppPrinter> p(new IppPrinter());
  p->limits_ = limits;

  Uri http = u;
  if (scheme == "ipp" || scheme == "ipps") {
    http = u.withScheme(scheme == "ipp" ? "http" : "https");
    if (!http.port()) http = http.withPort(631);
  }
  p->http_ = http.str();
  // Error texts use this redacted form; http_ keeps the user information because the request needs
  // it.
  p->shownHTTP_ = http.redacted();

  // The printer-uri names the printer; user information in the configured
  // URI is a credential for the HTTP request, not part of that name.
  Uri ipp = u;
  if (scheme == "http") ipp = u.withScheme("ipp");
  if (scheme == "https") ipp = u.withScheme("ipps");
  p->uri_ = ipp.redacted();
  return p;
}

IppPtr IppPrinter::request(ipp_op_t op) {
  IppPtr msg(ippNew());
  ippSetVersion(msg.get(), 2, 0);
  ippSetOperation(msg.get(), op);
  // fetch_add returns the value before the addition, so the first id is 1; being atomic, it gives
  // concurrent callers different ids.
  ippSetRequestId(msg.get(), static_cast<int>(reqID_.fetch_add(1) + 1));
  // IPP requires the charset first and the natural language second in the operation group, so
  // attributes of an operation are added after these.
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en-gb");
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
  return msg;
}

Result<IppPtr> IppPrinter::exchange(std::stop_token st, ipp_t* msg, Reader* doc, uint64_t docSize,
                                        const std::string& docPath, Duration limit) {
  auto head = encodeIpp(msg);
  if (!head) return head.error();
  // The body only views the encoded bytes, so head has to outlive the postIpp call.
  PostBody body{*head, doc, docSize, docPath};
  auto reply = postIpp(st, http_, shownHTTP_, body, limit);
  if (!reply) return reply.error();
  // The HTTP status is checked before decoding, since an HTTP error page would otherwise be
  // reported as a malformed IPP message.
  if (reply->status < 200 || reply->status > 299)
    return Error(fmt::format("printer answered HTTP {}", reply->status));
  auto answer = decodeIpp(reply->body);
  if (!answer) return answer.error().wrap("printer reply: ");
  int status = ippGetStatusCode(answer->get());
  // IPP success codes lie below 0x0100, so a job accepted with substituted attributes (0x0001)
  // passes as success.
  if (status >= 0x0100) {
    Error refused(fmt::format("printer refused: {}", ippStatusName(status)));
    refused.with(IppRefusal{status});
    return refused;
  }
  return std::move(answer.value());
}

Result<int> IppPrinter::Send(std::stop_token st, const SendJob& job) {
  auto opened = openDocument(job.documentPath);
  if (!opened) return opened.error();
  DocumentReader& doc = **opened;
  const auto size = static_cast<uint64_t>(doc.size());

  // One deadline covers all attempts and the pauses between them; each attempt gets only what is
  // left of it.
  const auto deadline = Steady::now() + limits_.request;
  Duration pause = limits_.busyFirstPause, nextPause = limits_.busyFirstPause, waited{0};
  for (;;) {
    IppPtr msg = request(IPP_OP_PRINT_JOB);
    addName(msg.get(), IPP_TAG_OPERATION, "requesting-user-name", ippName(job.owner));
    addName(msg.get(), IPP_TAG_OPERATION, "job-name", ippName(job.name));
    ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 job.format.empty() ? "application/octet-stream" : job.format.c_str());
    // Copies, sides and colour mode are sent only when the job sets them; otherwise the printer's
    // own defaults apply.
    if (job.copies > 1) ippAddInteger(msg.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", job.copies);
    if (!job.sides.empty())
      ippAddString(msg.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, job.sides.c_str());
    if (!job.colourMode.empty())
      ippAddString(msg.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, job.colourMode.c_str());

    // An earlier attempt may have read part or all of the document, and each post announces the
    // full size, so reading has to restart from the beginning.
    if (Status back = doc.rewind(); !back) return back.error();
    auto left = std::chrono::duration_cast<Duration>(deadline - Steady::now());
    auto answer = exchange(st, msg.get(), &doc, size, job.documentPath, left);
    // A job that was accepted without a job-id yields 0, not an error.
    if (answer) return numberAttr(answer->get(), IPP_TAG_JOB, "job-id").value_or(0);

    // A busy printer asks the client to try again later (RFC 8011); many
    // machines take one job at a time.
    const IppRefusal* refusal = answer.error().payload<IppRefusal>();
    // Transport and HTTP errors carry no IppRefusal, so they end the loop at once, as does a
    // refusal other than busy.
    if (!refusal || refusal->status != kBusy) return answer.error();
    // waited counts the pauses alone, not the time spent posting. When the next pause would exceed
    // either bound, the busy refusal is returned without sleeping.
    if (waited + pause > limits_.busyRetryFor || Steady::now() + pause >= deadline) return answer.error();
    if (!sleepFor(st, pause))
      return Error(fmt::format("post {}: operation cancelled", shownHTTP_), ErrorKind::Cancelled);
    waited += pause;
    // Each pause is the sum of the two before it. With a first pause of 1 s they run 1, 1, 2, 3,
    // 5; with busyRetryFor at 10 s the fifth is not taken, as 7 + 5 exceeds 10.
    Duration following = pause + nextPause;
    pause = nextPause;
    nextPause = following;
  }
}

Result<JobStateInfo> IppPrinter::JobState(std::stop_token st, int remoteID) {
  IppPtr msg = request(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddInteger(msg.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", remoteID);
  static const char* const wanted[] = {"job-state", "job-impressions-completed"};
  ippAddStrings(msg.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  auto answer = exchange(st, msg.get(), nullptr, 0, {}, limits_.request);
  if (!answer) return answer.error();
  JobStateInfo info;
  // An attribute missing from the answer is reported as 0, so 0 pages can also mean that the
  // printer does not count them.
  info.state = numberAttr(answer->get(), IPP_TAG_JOB, "job-state").value_or(0);
  info.pagesPrinted = numberAttr(answer->get(), IPP_TAG_JOB, "job-impressions-completed").value_or(0);
  return info;
}

Status IppPrinter::Cancel(std::stop_token st, int remoteID) {
  IppPtr msg = request(IPP_OP_CANCEL_JOB);
  ippAddInteger(msg.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", remoteID);
  addName(msg.get(), IPP_TAG_OPERATION, "requesting-user-name", "tarnwey-print");
  // A refusal, busy included, is returned straight away; only Send retries.
  auto answer = exchange(st, msg.get(), nullptr, 0, {}, limits_.request);
  if (!answer) return answer.error();
  return okStatus();
}

}  // namespace tp
