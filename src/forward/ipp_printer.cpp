#include "forward/ipp_printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/stop.h"
#include "base/text.h"
#include "forward/http_post.h"
#include "forward/net.h"
#include "forward/printer_uri.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kBusy = IPP_STATUS_ERROR_BUSY;

void addName(ipp_t* msg, ipp_tag_t group, const char* name, const std::string& value) {
  ippAddString(msg, group, IPP_TAG_NAME, name, nullptr, value.c_str());
}

}  // namespace

Result<std::unique_ptr<IppPrinter>> IppPrinter::create(const std::string& text, const SendLimits& limits) {
  auto parsed = parsePrinterUri(text);
  if (!parsed) return parsed.error();
  PrinterUri u = std::move(parsed.value());
  if (u.scheme != "ipp" && u.scheme != "ipps" && u.scheme != "http" && u.scheme != "https")
    return Error(fmt::format("printer uri {}: unsupported scheme {}", quote(u.redacted()), quote(u.scheme)),
                 ErrorKind::Invalid);
  // An IPv6 address written without brackets gets them in both forms.
  if (u.host.find(':') != std::string::npos) u.bracketed = true;

  std::unique_ptr<IppPrinter> p(new IppPrinter());
  p->limits_ = limits;

  PrinterUri http = u;
  if (u.scheme == "ipp" || u.scheme == "ipps") {
    http.scheme = u.scheme == "ipp" ? "http" : "https";
    if (!http.port) http.port = 631;
  }
  p->http_ = http.str();
  p->shownHttp_ = http.redacted();

  // The printer-uri names the printer; user information in the configured
  // URI is a credential for the HTTP request, not part of that name.
  PrinterUri ipp = u;
  if (u.scheme == "http") ipp.scheme = "ipp";
  if (u.scheme == "https") ipp.scheme = "ipps";
  p->uri_ = ipp.redacted();
  return p;
}

IppMessage IppPrinter::request(ipp_op_t op) {
  IppMessage msg(ippNew());
  ippSetVersion(msg.get(), 2, 0);
  ippSetOperation(msg.get(), op);
  ippSetRequestId(msg.get(), static_cast<int>(reqId_.fetch_add(1) + 1));
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en-gb");
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
  return msg;
}

Result<IppMessage> IppPrinter::exchange(std::stop_token st, ipp_t* msg, int docFd, uint64_t docSize,
                                        const std::string& docPath, Duration limit) {
  auto head = encodeIpp(msg);
  if (!head) return head.error();
  PostBody body{*head, docFd, docSize, docPath};
  auto reply = postIpp(st, http_, shownHttp_, body, limit);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299)
    return Error(fmt::format("printer answered HTTP {}", reply->status));
  auto answer = decodeIpp(reply->body);
  if (!answer) return answer.error().wrap("printer reply: ");
  int status = ippGetStatusCode(answer->get());
  if (status >= 0x0100) {
    Error refused(fmt::format("printer refused: {}", ippStatusName(status)));
    refused.with(IppRefusal{status});
    return refused;
  }
  return std::move(answer.value());
}

Result<int> IppPrinter::send(std::stop_token st, const SendJob& job) {
  UniqueFd doc(::open(job.documentPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (doc.fd() < 0) return Error::fromErrno(errno, "open " + job.documentPath);
  struct stat info {};
  if (::fstat(doc.fd(), &info) < 0) return Error::fromErrno(errno, "stat " + job.documentPath);
  const auto size = static_cast<uint64_t>(info.st_size);

  const auto deadline = Steady::now() + limits_.request;
  Duration pause = limits_.busyFirstPause, nextPause = limits_.busyFirstPause, waited{0};
  for (;;) {
    IppMessage msg = request(IPP_OP_PRINT_JOB);
    addName(msg.get(), IPP_TAG_OPERATION, "requesting-user-name", ippName(job.owner));
    addName(msg.get(), IPP_TAG_OPERATION, "job-name", ippName(job.name));
    ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 job.format.empty() ? "application/octet-stream" : job.format.c_str());
    if (job.copies > 1) ippAddInteger(msg.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", job.copies);
    if (!job.sides.empty())
      ippAddString(msg.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, job.sides.c_str());
    if (!job.colourMode.empty())
      ippAddString(msg.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, job.colourMode.c_str());

    if (::lseek(doc.fd(), 0, SEEK_SET) < 0) return Error::fromErrno(errno, "seek " + job.documentPath);
    auto left = std::chrono::duration_cast<Duration>(deadline - Steady::now());
    auto answer = exchange(st, msg.get(), doc.fd(), size, job.documentPath, left);
    if (answer) return firstInteger(answer->get(), IPP_TAG_JOB, "job-id");

    // A busy printer asks the client to try again later (RFC 8011); many
    // machines take one job at a time.
    const IppRefusal* refusal = answer.error().payload<IppRefusal>();
    if (!refusal || refusal->status != kBusy) return answer.error();
    if (waited + pause > limits_.busyRetryFor || Steady::now() + pause >= deadline) return answer.error();
    if (!sleepFor(st, pause))
      return Error(fmt::format("post {}: operation cancelled", shownHttp_), ErrorKind::Cancelled);
    waited += pause;
    Duration following = pause + nextPause;
    pause = nextPause;
    nextPause = following;
  }
}

Result<JobStateInfo> IppPrinter::jobState(std::stop_token st, int remoteId) {
  IppMessage msg = request(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddInteger(msg.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", remoteId);
  static const char* const wanted[] = {"job-state", "job-impressions-completed"};
  ippAddStrings(msg.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  auto answer = exchange(st, msg.get(), -1, 0, {}, limits_.request);
  if (!answer) return answer.error();
  JobStateInfo info;
  info.state = firstInteger(answer->get(), IPP_TAG_JOB, "job-state");
  info.pagesPrinted = firstInteger(answer->get(), IPP_TAG_JOB, "job-impressions-completed");
  return info;
}

Status IppPrinter::cancel(std::stop_token st, int remoteId) {
  IppMessage msg = request(IPP_OP_CANCEL_JOB);
  ippAddInteger(msg.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", remoteId);
  addName(msg.get(), IPP_TAG_OPERATION, "requesting-user-name", "tarnwey-print");
  auto answer = exchange(st, msg.get(), -1, 0, {}, limits_.request);
  if (!answer) return answer.error();
  return okStatus();
}

}  // namespace tp
