// Print-Job, Create-Job and Send-Document: a job is created "incoming", its
// document streams from the request body into its spool file, and when the
// last document is in, its pages are counted and it is "held" (and, on a
// direct queue, handed on to the queue's printer).
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "ipp/ops.h"
#include "ipp/pages.h"
#include "ipp/service.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

// Streams the rest of the body into the job's document. A failure (too
// large, a broken connection, a full disk) cancels the job with the error
// as its reason and deletes what was written.
Result<int64_t> receiveDoc(Store& store, int64_t id, Reader& body) {
  WriteResult w = store.writeDoc(id, body, kMaxDocumentBytes);
  if (w.status) return w.written;
  const Error err = w.status.error();
  (void)store.update(id, [&](Job& j) -> Status {
    j.state = std::string(jobstate::kCancelled);
    j.error = err.message();
    return {};
  });
  store.dropDoc(id);
  return err;
}

// Adds the bytes of a document that arrived. With the last one, counts the
// pages, holds the job and logs it; on a direct queue the queue's printer
// takes it from there. One store change covers both, so that a job that
// arrived whole is written once.
void afterDocument(IppCall& c, int64_t id, int64_t bytes, bool last) {
  Store& store = *c.server.store;
  int pages = 0;
  if (last) {
    auto job = store.get(id);
    if (job) pages = countPages(store.docPath(id), job->format);
  }
  bool held = false;
  JobResult r = store.update(id, [&](Job& j) -> Status {
    j.bytes += bytes;
    // A job cancelled while its document arrived stays cancelled.
    if (last && j.state == jobstate::kIncoming) {
      j.pages = pages;
      j.state = std::string(jobstate::kHeld);
      held = true;
    }
    return {};
  });
  if (!held) return;
  const Job& j = r.job;
  log::info("job received", {{"job", j.id}, {"queue", c.queue.name}, {"owner", j.owner}, {"bytes", j.bytes},
                             {"pages", j.pages}});
  if (c.queue.mode != "direct") return;
  // The printer as configured now: the document may have taken minutes.
  ConfigPtr cfg = c.server.cfg();
  const PrinterCfg* printer = cfg->printerById(c.queue.printer);
  if (!printer || !c.server.sendDirect) return;
  c.server.sendDirect(id, *printer);
}

// The answer with the job as the store holds it now (a direct send may
// already have moved it on).
IppPtr jobAnswer(IppCall& c, int64_t id, const Job& fallback) {
  IppPtr a = ippAnswer(c.request, IPP_STATUS_OK);
  auto now = c.server.store->get(id);
  addJobAttrs(a.get(), queueUri(c.origin, c.queue), now ? *now : fallback, c.server.started);
  return a;
}

}  // namespace

IppPtr ippPrintJob(IppCall& c, bool withDocument) {
  FormatCheck f = checkFormat(*c.cfg, c.queue, c.request);
  if (f.status != IPP_STATUS_OK) return ippError(c.request, f.status, f.message);

  Job job;
  job.queue = c.queue.name;
  job.owner = cleanText(strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name"), 255);
  if (job.owner.empty()) job.owner = "unknown";
  job.host = clientHost(c.origin.remote);
  job.name = cleanText(strAttr(c.request, IPP_TAG_OPERATION, "job-name"), 255);
  if (job.name.empty()) job.name = "Untitled";
  job.format = strAttr(c.request, IPP_TAG_OPERATION, "document-format");
  if (job.format.empty()) {
    // A queue whose printers share no format takes anything as it comes.
    std::vector<std::string> formats = c.cfg->formatsFor(c.queue);
    job.format = formats.empty() ? kOctetStream : formats.front();
  }
  job.family = c.queue.family;
  job.copies = intAttr(c.request, IPP_TAG_JOB, "copies").value_or(0);
  job.sides = strAttr(c.request, IPP_TAG_JOB, "sides");
  job.colourMode = strAttr(c.request, IPP_TAG_JOB, "print-color-mode");
  job.state = std::string(jobstate::kIncoming);
  job.note("received from " + job.host + " as " + job.owner);

  Store& store = *c.server.store;
  JobResult created = store.create(std::move(job));
  if (!created.status) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, "could not store the job");
  const int64_t id = created.job.id;
  if (withDocument) {
    auto bytes = receiveDoc(store, id, c.body);
    if (!bytes) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, bytes.error().message());
    afterDocument(c, id, *bytes, true);
  }
  return jobAnswer(c, id, created.job);
}

IppPtr ippSendDocument(IppCall& c) {
  Store& store = *c.server.store;
  const int64_t id = requestJobId(c.request);
  auto job = store.get(id);
  if (!job || job->state != jobstate::kIncoming) {
    return ippError(c.request, IPP_STATUS_ERROR_NOT_POSSIBLE, "job is not waiting for a document");
  }
  const std::string user = strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name");
  if (!user.empty() && normUser(user) != normUser(job->owner)) {
    return ippError(c.request, IPP_STATUS_ERROR_NOT_AUTHORIZED, "not your job");
  }
  const std::string format = strAttr(c.request, IPP_TAG_OPERATION, "document-format");
  if (!format.empty() && format != job->format) {
    (void)store.update(id, [&](Job& j) -> Status {
      j.format = format;
      return {};
    });
  }
  auto bytes = receiveDoc(store, id, c.body);
  if (!bytes) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, bytes.error().message());

  // The last boolean last-document wins; without one the document is the
  // last.
  bool last = true;
  for (ipp_attribute_t* a = ippFirstAttribute(c.request); a; a = ippNextAttribute(c.request)) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) == IPP_TAG_OPERATION && name && std::string_view(name) == "last-document" &&
        ippGetCount(a) > 0 && ippGetValueTag(a) == IPP_TAG_BOOLEAN) {
      last = ippGetBoolean(a, 0) != 0;
    }
  }
  afterDocument(c, id, *bytes, last);
  return jobAnswer(c, id, *job);
}

}  // namespace tp
