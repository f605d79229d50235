// Print-Job, Create-Job and Send-Document: a job is created "incoming", its
// document streams from the request body into its spool file (within the
// spool's quota), and when the last document is in, its pages are counted
// and it is "held" (and, on a direct queue, handed on to the queue's
// printer).
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "ipp/ops.h"
#include "ipp/pages.h"
#include "ipp/quota.h"
#include "ipp/service.h"
#include "server/server.h"
#include "spool/document.h"
#include "store/store.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kNotStored = "could not store the job";

// Gives up a job whose document or record could not be stored: cancelled
// with the error as its reason (a failed save of that keeps it in memory
// for the next save; the disk meanwhile holds the job "incoming" or not at
// all, and opening the store cancels such a job too), and its document
// deleted.
void abandon(Store& store, int64_t id, const Error& err) {
  (void)store.update(id, [&](Job& j) -> Status {
    if (Status st = j.moveTo(jobstate::kCancelled); !st) return st;
    j.error = err.message();
    return {};
  });
  store.dropDoc(id);
}

// The bytes of the stored documents (every job that still has its
// document), all and those sent from one client address: the store keeps
// the sums, so a request costs no walk over the jobs.
SpoolUse storedUse(Store& store, const std::string& client) {
  const Store::HeldBytes held = store.heldBytes(client);
  return {held.total, held.host};
}

// The upload of a document from the request's client under the spool's
// quota; none when the server keeps no quota.
std::unique_ptr<SpoolQuota::Upload> beginUpload(IppCall& c) {
  SpoolQuota* quota = c.server.spoolQuota();
  if (!quota) return nullptr;
  Store& store = c.server.store();
  return quota->begin(clientHost(c.origin.remote), quota->limits(*c.cfg),
                      [&](const std::string& client) { return storedUse(store, client); });
}

// The answer to a request that finds no room left for it in the spool (the
// "document larger than" error of the quota); none when there is room.
IppPtr refusedForRoom(IppCall& c, const SpoolQuota::Upload* upload) {
  if (!upload) return nullptr;
  Status room = upload->hasRoom();
  if (room) return nullptr;
  return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, room.error().message());
}

// The request body, every piece charged to the upload as it arrives.
class ChargedReader : public Reader {
 public:
  ChargedReader(Reader& in, SpoolQuota::Upload* upload) : in_(in), upload_(upload) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = in_.read(buf, n);
    if (!got || !upload_) return got;
    if (Status s = upload_->take(static_cast<int64_t>(*got)); !s) return s.error();
    return got;
  }
  Result<std::string_view> readView(char* scratch, size_t n) override {
    auto got = in_.readView(scratch, n);
    if (!got || !upload_) return got;
    if (Status s = upload_->take(static_cast<int64_t>(got->size())); !s) return s.error();
    return got;
  }

 private:
  Reader& in_;
  SpoolQuota::Upload* upload_;
};

// Streams the rest of the body into the job's document. A failure (too
// large, over the spool's quota, a broken connection, a full disk) abandons
// the job.
// The pages of a job's last document are counted while the disk syncs it
// (pages, when given).
// What a document part added: its bytes on disk (a job's bytes: the
// spool's quota counts them, a sealed document's header and tags
// included) and the clear bytes of the whole document so far.
struct Received {
  int64_t stored = 0;
  int64_t document = 0;
};

Result<Received> receiveDoc(Store& store, int64_t id, Reader& body, SpoolQuota::Upload* upload,
                           PageCount* pages = nullptr) {
  ChargedReader charged(body, upload);
  WriteResult w = store.writeDoc(id, charged, kMaxDocumentBytes, [pages] {
    if (pages) pages->start();
  });
  if (w.status) {
    metrics::jobReceived(static_cast<uint64_t>(w.written));
    return Received{w.stored, w.document};
  }
  const Error err = w.status.error();
  abandon(store, id, err);
  return err;
}

// Adds the bytes of a document that arrived. With the last one, takes its
// page count (`count`, started while it was written), holds the job and
// logs it; on a direct queue the queue's printer takes it from there. One
// store change covers both, so that a job that arrived whole is written
// once. The job is acknowledged only when that change is on disk: when it
// cannot be saved, the job is abandoned and the error returned. Returns the
// job as stored.
Result<Job> afterDocument(IppCall& c, int64_t id, const Received& got, bool last, PageCount& count,
                          SpoolQuota::Upload* upload) {
  Store& store = c.server.store();
  const int pages = last ? count.finish() : 0;
  bool held = false;
  JobResult r = store.update(id, [&](Job& j) -> Status {
    j.bytes += got.stored;
    // A job cancelled while its document arrived stays cancelled.
    if (last && j.state == jobstate::kIncoming && j.moveTo(jobstate::kHeld)) {
      j.pages = pages;
      held = true;
    }
    return {};
  });
  if (!r.status) {
    abandon(store, id, r.status.error());
    return Error(kNotStored);
  }
  // The bytes are in the store now.
  if (upload) upload->settle();
  if (!held) return r.job;
  const Job& j = r.job;
  log::info("job received", {{"job", j.id}, {"queue", c.queue.name}, {"owner", j.owner}, {"bytes", got.document},
                             {"pages", j.pages}});
  if (c.queue.mode != "direct") return r.job;
  // The printer as configured now: the document may have taken minutes.
  ConfigPtr cfg = c.server.cfg();
  const PrinterCfg* printer = cfg->printerById(c.queue.printer);
  if (!printer) return r.job;
  c.server.engine().sendDirect(id, *printer);
  // The send may already have moved the job on.
  auto now = store.get(id);
  return now ? *now : r.job;
}

}  // namespace

IppPtr jobAnswer(IppCall& c, const Job& job) {
  IppPtr a = ippAnswer(c.request, IPP_STATUS_OK);
  addJobAttrs(a.get(), jobFacts(c), job, JobAttrChoice::basic());
  return a;
}

JobFacts jobFacts(const IppCall& c) {
  return JobFacts{queueURI(c.origin, c.queue), c.server.started(), c.server.clock()};
}

namespace {

}  // namespace

IppPtr ippPrintJob(IppCall& c, bool withDocument) {
  RequestCheck f = checkJobRequest(*c.cfg, c.queue, c.request);
  if (f.status != IPP_STATUS_OK) return ippError(c.request, f.status, f.message);
  // A spool or a client share that is full takes no new job.
  auto upload = beginUpload(c);
  if (IppPtr full = refusedForRoom(c, upload.get())) return full;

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
  (void)job.moveTo(jobstate::kIncoming);
  job.note("received from " + job.host + " as " + job.owner);

  Store& store = c.server.store();
  if (!withDocument) {
    // The client will refer to the job by its id: it must survive a restart.
    JobResult created = store.create(std::move(job));
    if (!created.status) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, kNotStored);
    return jobAnswer(c, created.job);
  }
  // The job is saved once, when it is held: the answer waits for that.
  const Job created = store.createUnsaved(std::move(job));
  const int64_t id = created.id;
  PageCount count(store.docPath(id), created.format, c.server.stopToken());
  auto bytes = receiveDoc(store, id, c.body, upload.get(), &count);
  if (!bytes) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, bytes.error().message());
  auto stored = afterDocument(c, id, *bytes, true, count, upload.get());
  if (!stored) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, stored.error().message());
  return jobAnswer(c, *stored);
}

IppPtr ippSendDocument(IppCall& c) {
  Store& store = c.server.store();
  const int64_t id = requestJobId(c.request);
  auto job = store.get(id);
  if (!job || job->state != jobstate::kIncoming) {
    return ippError(c.request, IPP_STATUS_ERROR_NOT_POSSIBLE, "job is not waiting for a document");
  }
  const std::string user = strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name");
  if (!user.empty() && normUser(user) != normUser(job->owner)) {
    return ippError(c.request, IPP_STATUS_ERROR_NOT_AUTHORIZED, "not your job");
  }
  auto upload = beginUpload(c);
  if (IppPtr full = refusedForRoom(c, upload.get())) return full;
  const std::string format = strAttr(c.request, IPP_TAG_OPERATION, "document-format");
  if (!format.empty() && format != job->format) {
    JobResult r = store.update(id, [&](Job& j) -> Status {
      j.format = format;
      return {};
    });
    if (!r.status) {
      abandon(store, id, r.status.error());
      return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, kNotStored);
    }
    job->format = format;
  }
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
  PageCount count(store.docPath(id), job->format, c.server.stopToken());
  auto bytes = receiveDoc(store, id, c.body, upload.get(), last ? &count : nullptr);
  if (!bytes) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, bytes.error().message());
  auto stored = afterDocument(c, id, *bytes, last, count, upload.get());
  if (!stored) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, stored.error().message());
  return jobAnswer(c, *stored);
}

IppPtr ippCloseJob(IppCall& c) {
  Store& store = c.server.store();
  const int64_t id = requestJobId(c.request);
  auto job = store.get(id);
  if (!job) return ippError(c.request, IPP_STATUS_ERROR_NOT_FOUND, "job not found");
  const std::string user = strAttr(c.request, IPP_TAG_OPERATION, "requesting-user-name");
  if (!user.empty() && normUser(user) != normUser(job->owner)) {
    return ippError(c.request, IPP_STATUS_ERROR_NOT_AUTHORIZED, "not your job");
  }
  // A job no longer waiting for a document is closed already.
  if (job->state != jobstate::kIncoming) return jobAnswer(c, *job);
  if (job->bytes == 0) {
    // Nothing came to hold: the job ends as a failed document would.
    abandon(store, id, Error("closed without a document"));
    auto now = store.get(id);
    return jobAnswer(c, now ? *now : *job);
  }
  // The documents sent so far are the job: counted and held as after the
  // last one.
  PageCount count(store.docPath(id), job->format, c.server.stopToken());
  count.start();
  // Nothing more is stored; the log line gives the document's clear size.
  Received none{0, job->bytes};
  if (auto doc = openDocument(store.docPath(id))) none.document = (*doc)->size();
  auto stored = afterDocument(c, id, none, true, count, nullptr);
  if (!stored) return ippError(c.request, IPP_STATUS_ERROR_INTERNAL, stored.error().message());
  return jobAnswer(c, *stored);
}

}  // namespace tp
