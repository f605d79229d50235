#include "ipp/ops.h"

#include <fmt/format.h>

#include <string>

#include "ipp/casefold.h"
#include "ipp/printer_answers.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

namespace {

// The states a computer may still cancel from its side.
bool cancellable(std::string_view state) {
  return state == jobstate::kHeld || state == jobstate::kIncoming || state == jobstate::kFailed;
}

IppPtr validateJob(IppCall& c) {
  RequestCheck f = checkJobRequest(*c.cfg, c.queue, c.request);
  if (f.status != IPP_STATUS_OK) return ippError(c.request, f.status, f.message);
  return ippAnswer(c.request, IPP_STATUS_OK);
}

IppPtr cancelJob(IppCall& c) {
  const int64_t id = requestJobId(c.request);
  const std::string user = normUser(strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name"));
  // The checks run inside the change, so that a release that starts at the
  // same moment cannot slip between the check and the cancel.
  ipp_status_t refused = IPP_STATUS_OK;
  const char* why = "";
  JobResult r = c.server.store().update(id, [&](Job& j) -> Status {
    // A request without a user name never matches, even an owner whose
    // name normalises to nothing.
    if (user.empty() || normUser(j.owner) != user) {
      refused = IPP_STATUS_ERROR_NOT_AUTHORIZED;
      why = "only the owner can cancel this job";
    } else if (!cancellable(j.state) || !j.moveTo(jobstate::kCancelled)) {
      refused = IPP_STATUS_ERROR_NOT_POSSIBLE;
      why = "the job has already been sent to a printer";
    }
    if (refused != IPP_STATUS_OK) return Error(why);
    j.note("cancelled from the computer");
    return {};
  });
  if (refused != IPP_STATUS_OK) return ippError(c.request, refused, why);
  if (!r.status && r.status.error().is(ErrorKind::NotFound) && r.job.id == 0) {
    return ippError(c.request, IPP_STATUS_ERROR_NOT_FOUND, "job not found");
  }
  // A failed save keeps the cancel in memory; the next save writes it.
  c.server.store().dropDoc(id);
  return ippAnswer(c.request, IPP_STATUS_OK);
}

IppPtr getJobAttributes(IppCall& c) {
  auto job = c.server.store().get(requestJobId(c.request));
  if (!job) return ippError(c.request, IPP_STATUS_ERROR_NOT_FOUND, "job not found");
  IppPtr a = ippAnswer(c.request, IPP_STATUS_OK);
  addJobAttrs(a.get(), queueURI(c.origin, c.queue), *job, c.server.started());
  return a;
}

IppPtr getJobs(IppCall& c) {
  const std::string user = strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name");
  const std::string normal = user.empty() ? std::string() : normUser(user);
  const bool completed = strAttr(c.request, IPP_TAG_OPERATION, "which-jobs") == "completed";
  const std::string& queue = c.queue.name;
  std::vector<Job> jobs = c.server.store().list([&](const Job& j) {
    if (!foldedEqual(j.queue, queue)) return false;
    if (!user.empty() && normUser(j.owner) != normal) return false;
    return jobstate::isFinal(j.state) == completed;
  });
  IppPtr a = ippAnswer(c.request, IPP_STATUS_OK);
  const std::string uri = queueURI(c.origin, c.queue);
  for (const Job& j : jobs) addJobAttrs(a.get(), uri, j, c.server.started());
  return a;
}

IppPtr getPrinterAttributes(IppCall& c) {
  PrinterAnswers once;  // without a cache of the caller's: built for this request alone
  PrinterAnswers& answers = c.printerAnswers ? *c.printerAnswers : once;
  auto wire = answers.answer(c.server, c.cfg, c.queue, c.origin, c.request);
  if (!wire) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, wire.error().message());
  c.encoded = std::move(*wire);
  return ippAnswer(c.request, IPP_STATUS_OK);
}

using OpHandler = IppPtr (*)(IppCall&);

struct Op {
  ipp_op_t code;
  OpHandler handler;
};

IppPtr printJob(IppCall& c) { return ippPrintJob(c, true); }
IppPtr createJob(IppCall& c) { return ippPrintJob(c, false); }

constexpr Op kOps[] = {
    {IPP_OP_PRINT_JOB, printJob},
    {IPP_OP_VALIDATE_JOB, validateJob},
    {IPP_OP_CREATE_JOB, createJob},
    {IPP_OP_SEND_DOCUMENT, ippSendDocument},
    {IPP_OP_CANCEL_JOB, cancelJob},
    {IPP_OP_GET_JOB_ATTRIBUTES, getJobAttributes},
    {IPP_OP_GET_JOBS, getJobs},
    {IPP_OP_GET_PRINTER_ATTRIBUTES, getPrinterAttributes},
};

}  // namespace

IppPtr ippAnswer(ipp_t* request, ipp_status_t status, std::string_view message) {
  IppPtr a(ippNew());
  int minor = 0;
  int major = ippGetVersion(request, &minor);
  ippSetVersion(a.get(), major, minor);
  ippSetStatusCode(a.get(), status);
  addOpAttrs(a.get());
  if (!message.empty()) {
    ippAddString(a.get(), IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, std::string(message).c_str());
  }
  return a;
}

IppPtr ippDispatch(IppCall& call) {
  // Held as a number: a code off the wire may lie outside the enumeration.
  const int op = ippGetOperation(call.request);
  for (const Op& o : kOps) {
    if (static_cast<int>(o.code) == op) return o.handler(call);
  }
  return ippError(call.request, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, "operation not supported");
}

RequestCheck checkFormat(const Config& cfg, const QueueCfg& queue, ipp_t* request) {
  const std::string format = strAttr(request, IPP_TAG_OPERATION, "document-format");
  if (format.empty() || format == "application/octet-stream") return {};
  for (const auto& f : cfg.formatsFor(queue)) {
    if (f == format) return {};
  }
  return {IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, "this queue does not accept " + format};
}

RequestCheck checkCopies(ipp_t* request) {
  // Unchecked, a direct queue would hand 2^31-1 copies to its printer.
  auto copies = intAttr(request, IPP_TAG_JOB, "copies");
  if (!copies || (*copies >= 1 && *copies <= kMaxCopies)) return {};
  return {IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, fmt::format("copies must be between 1 and {}", kMaxCopies)};
}

RequestCheck checkJobRequest(const Config& cfg, const QueueCfg& queue, ipp_t* request) {
  if (RequestCheck f = checkFormat(cfg, queue, request); f.status != IPP_STATUS_OK) return f;
  return checkCopies(request);
}

int64_t requestJobId(ipp_t* request) { return intAttr(request, IPP_TAG_OPERATION, "job-id").value_or(0); }

}  // namespace tp
