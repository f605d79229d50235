#include "ipp/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "ipp/casefold.h"
#include "ipp/printer_answers.h"
#include "ipp/service.h"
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

// Cancels a job for a person: refused (status and text) when it is not
// theirs or has gone on to a printer. The checks run inside the change, so
// that a release that starts at the same moment cannot slip between the
// check and the cancel. NotFound when there is no such job.
RequestCheck cancelFor(Store& store, int64_t id, const std::string& user) {
  RequestCheck refused;
  JobResult r = store.update(id, [&](Job& j) -> Status {
    // A request without a user name never matches, even an owner whose
    // name normalises to nothing.
    if (user.empty() || normUser(j.owner) != user) {
      refused = {IPP_STATUS_ERROR_NOT_AUTHORIZED, "only the owner can cancel this job"};
    } else if (!cancellable(j.state) || !j.moveTo(jobstate::kCancelled)) {
      refused = {IPP_STATUS_ERROR_NOT_POSSIBLE, "the job has already been sent to a printer"};
    }
    if (refused.status != IPP_STATUS_OK) return Error(refused.message);
    j.note("cancelled from the computer");
    return {};
  });
  if (refused.status != IPP_STATUS_OK) return refused;
  if (!r.status && r.status.error().is(ErrorKind::NotFound) && r.job.id == 0) {
    return {IPP_STATUS_ERROR_NOT_FOUND, "job not found"};
  }
  // A failed save keeps the cancel in memory; the next save writes it.
  store.dropDoc(id);
  return {};
}

IppPtr cancelJob(IppCall& c) {
  const std::string user = normUser(strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name"));
  RequestCheck done = cancelFor(c.server.store(), requestJobId(c.request), user);
  if (done.status != IPP_STATUS_OK) return ippError(c.request, done.status, done.message);
  return ippAnswer(c.request, IPP_STATUS_OK);
}

// The integers of the request's operation attribute job-ids.
std::vector<int64_t> requestJobIds(ipp_t* request) {
  std::vector<int64_t> ids;
  ipp_attribute_t* a = ippFindAttribute(request, "job-ids", IPP_TAG_INTEGER);
  if (a && ippGetGroupTag(a) == IPP_TAG_OPERATION) {
    for (int i = 0; i < ippGetCount(a); i++) ids.push_back(ippGetInteger(a, i));
  }
  return ids;
}

bool listed(const std::vector<int64_t>& ids, int64_t id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Cancel-My-Jobs: every job of the requesting person on this queue that
// still waits (only those of job-ids, when given). Jobs gone on to a
// printer are left as they are; without a user name nothing is anyone's.
IppPtr cancelMyJobs(IppCall& c) {
  const std::string user = normUser(strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name"));
  if (user.empty()) return ippError(c.request, IPP_STATUS_ERROR_NOT_AUTHORIZED, "only the owner can cancel jobs");
  const std::vector<int64_t> ids = requestJobIds(c.request);
  const std::string& queue = c.queue.name;
  Store& store = c.server.store();
  std::vector<Job> mine = store.list([&](const Job& j) {
    return foldedEqual(j.queue, queue) && normUser(j.owner) == user && cancellable(j.state) && listed(ids, j.id);
  });
  for (const Job& j : mine) (void)cancelFor(store, j.id, user);
  return ippAnswer(c.request, IPP_STATUS_OK);
}

// Identify-Printer: a queue has no lamp or panel of its own; the request
// is logged, for whoever watches the server.
IppPtr identifyPrinter(IppCall& c) {
  log::info("identify printer", {{"queue", c.queue.name}, {"host", clientHost(c.origin.remote)},
                                 {"message", strAttr(c.request, IPP_TAG_OPERATION, "message")}});
  return ippAnswer(c.request, IPP_STATUS_OK);
}

// Get-Job-Attributes: every job attribute unless the request names some.
IppPtr getJobAttributes(IppCall& c) {
  auto job = c.server.store().get(requestJobId(c.request));
  if (!job) return ippError(c.request, IPP_STATUS_ERROR_NOT_FOUND, "job not found");
  IppPtr a = ippAnswer(c.request, IPP_STATUS_OK);
  addJobAttrs(a.get(), jobFacts(c), *job, JobAttrChoice::requested(c.request, true));
  return a;
}

// Get-Jobs: the queue's jobs (of the requesting person, when named), the
// waiting ones or with which-jobs "completed" the finished ones, newest
// first; with job-ids only those, in any state. The basic attributes of
// each unless the request names some.
IppPtr getJobs(IppCall& c) {
  const std::string user = strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name");
  const std::string normal = user.empty() ? std::string() : normUser(user);
  const bool completed = strAttr(c.request, IPP_TAG_OPERATION, "which-jobs") == "completed";
  const std::vector<int64_t> ids = requestJobIds(c.request);
  const std::string& queue = c.queue.name;
  std::vector<Job> jobs = c.server.store().list([&](const Job& j) {
    if (!foldedEqual(j.queue, queue)) return false;
    if (!user.empty() && normUser(j.owner) != normal) return false;
    if (!ids.empty()) return listed(ids, j.id);
    return jobstate::isFinal(j.state) == completed;
  });
  IppPtr a = ippAnswer(c.request, IPP_STATUS_OK);
  const JobFacts facts = jobFacts(c);
  const JobAttrChoice want = JobAttrChoice::requested(c.request, false);
  for (const Job& j : jobs) addJobAttrs(a.get(), facts, j, want);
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
    {IPP_OP_CANCEL_MY_JOBS, cancelMyJobs},
    {IPP_OP_CLOSE_JOB, ippCloseJob},
    {IPP_OP_IDENTIFY_PRINTER, identifyPrinter},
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
