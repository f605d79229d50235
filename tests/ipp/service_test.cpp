// The queue endpoint and its job operations, through the real handler.
#include "ipp/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "ipp_fixture.h"
#include "site_config.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/fake_printers.h"
#include "support/pdf.h"
#include "support/readers.h"
#include "support/wait.h"

using namespace tp;
using namespace tp::test;

namespace {

// An empty argument leaves its attribute out of the request, which is how the tests reach the
// service's defaults. The document is not part of the message: it goes to post separately. Tests
// for Create-Job and Validate-Job reuse this request and change its operation with
// ippSetOperation.
IppPtr printJob(const std::string& user, const std::string& format = "application/pdf",
                const std::string& name = "report.pdf") {
  IppPtr r = newRequest(IPP_OP_PRINT_JOB);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", "ipp://print.example.test:8631/ipp/print/office");
  if (!user.empty()) addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", user);
  if (!name.empty()) addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", name);
  if (!format.empty()) addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", format);
  return r;
}

// The job-id is written even when it is 0, so a test can send an id that no job has. An empty user
// leaves requesting-user-name out, which the operations treat differently: Send-Document and
// Close-Job accept it, Cancel-Job refuses it.
IppPtr jobRequest(ipp_op_t op, int64_t id, const std::string& user) {
  IppPtr r = newRequest(op);
  addInt(r.get(), IPP_TAG_OPERATION, "job-id", static_cast<int>(id));
  if (!user.empty()) addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", user);
  return r;
}

// Reads the job group, which a refusal does not carry in the cases checked below, so the id means
// something after an accepted request.
int64_t jobIdOf(const Reply& r) { return attrInt(r.msg.get(), "job-id", IPP_TAG_JOB); }

}  // namespace

// The path names no configured queue and the answer is still 200: for these methods the note is
// given without looking the queue up.
TEST(QueueEndpoint, OtherMethodsGetANote) {
  IppSite site(kSiteJSON);
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    StringReader empty("");
    Reply r = call(site.server(), "/ipp/print/no-such-queue", empty, From{.method = method});
    EXPECT_EQ(r.httpStatus, 200) << method;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << method;
    EXPECT_EQ(r.body, "Tarnwey Print queue. Add this address as an IPP printer.\n") << method;
  }
}

// A body that does not parse is refused at the HTTP level with 400, not with an IPP status. The
// unknown queue gets the same answer as the real one, which shows that parsing comes before the
// queue is looked up.
TEST(QueueEndpoint, BodyThatIsNotIPP) {
  IppSite site(kSiteJSON);
  auto wire = encodeIpp(printJob("anna").get());
  ASSERT_TRUE(wire.ok());
  // The last two bodies are cut from a good request: one lacks just its final byte, the
  // end-of-attributes tag, and the other stops inside the 8-byte IPP header.
  for (const std::string& body : {std::string(), std::string("%PDF-1.4 not a request"), wire->substr(0, wire->size() - 1),
                                  wire->substr(0, 5)}) {
    for (const char* path : {"/ipp/print/office", "/ipp/print/no-such-queue"}) {
      StringReader in(body);
      Reply r = call(site.server(), path, in);
      EXPECT_EQ(r.httpStatus, 400) << path;
      EXPECT_EQ(r.body, "bad IPP request\n");
    }
  }
  EXPECT_TRUE(site.store().list().empty());
}

// The path is unescaped once and compared without regard to case, beyond ASCII too: %C3%9C is a
// capital U umlaut and finds the queue spelled with the small one. An escape takes exactly two hex
// digits, so %4Fffice is Office, while %4Ffffice has one f too many and names nothing. A plus sign
// stays a plus sign and does not become a space.
TEST(QueueEndpoint, FindsQueueByFoldedName) {
  IppSite site(kSiteJSON);
  struct Case {
    std::string path;
    std::string queue;  // empty: no such queue
  } cases[] = {
      {"/ipp/print/office", "office"},
      {"/ipp/print/OFFICE", "office"},
      {"/ipp/print/%4Ffffice", ""},
      {"/ipp/print/%4Fffice", "office"},
      {"/ipp/print/B%C3%BCro%202", "B\xc3\xbcro 2"},
      {"/ipp/print/B%C3%9CRO%202", "B\xc3\xbcro 2"},
      {"/ipp/print/b\xc3\x9cro%202", "B\xc3\xbcro 2"},
      {"/ipp/print/B%C3%BCro+2", ""},
      {"/ipp/print/office%2", ""},   // a broken escape names no queue
      {"/ipp/print/office%zz", ""},
      {"/ipp/print/office/7", ""},   // a job's address is not a queue
      {"/ipp/print/", ""},
  };
  for (const auto& c : cases) {
    Reply r = post(site.server(), c.path, printJob("anna").get(), makePdf(1));
    // An unknown queue is an IPP answer, not an HTTP error, because the request itself could be
    // read. There is no job to look up, so the case ends here.
    if (c.queue.empty()) {
      EXPECT_EQ(r.status(), IPP_STATUS_ERROR_NOT_FOUND) << c.path;
      EXPECT_EQ(r.statusMessage(), "no such queue") << c.path;
      EXPECT_EQ(groupCount(r.msg.get(), IPP_TAG_JOB), 0);
      continue;
    }
    ASSERT_EQ(r.status(), IPP_STATUS_OK) << c.path;
    auto job = site.store().get(jobIdOf(r));
    ASSERT_TRUE(job) << c.path;
    // The job carries the configured spelling of the name, whatever spelling the path used. Later
    // look-ups by queue can then rely on one form.
    EXPECT_EQ(job->queue, c.queue) << c.path;
  }
}

// The answer repeats the version and request id as sent, whether or not the operation is
// supported: Hold-Job is refused, yet its reply must echo 9.9 and -5 like the others.
TEST(QueueEndpoint, EchoesVersionAndRequestID) {
  IppSite site(kSiteJSON);
  struct Case {
    int major, minor, id;
    ipp_op_t op;
  } cases[] = {
      {1, 1, 42, IPP_OP_GET_PRINTER_ATTRIBUTES},
      {2, 0, 0x7fffffff, IPP_OP_GET_JOBS},
      {2, 2, 0, IPP_OP_GET_PRINTER_ATTRIBUTES},   // ids below 1 are echoed too
      {9, 9, -5, IPP_OP_HOLD_JOB},                // no version check
  };
  for (const auto& c : cases) {
    IppPtr req = newRequest(c.op);
    ippSetVersion(req.get(), c.major, c.minor);
    auto wire = encodeIpp(req.get());
    ASSERT_TRUE(wire.ok());
    // libcups will not set ids below 1: write the wanted one into the bytes.
    auto id = static_cast<uint32_t>(c.id);
    // The request id sits in bytes 4 to 7, highest byte first. For -5 the unsigned value is
    // 0xFFFFFFFB, so the bytes become FF FF FF FB.
    for (int i = 0; i < 4; i++) (*wire)[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    StringReader in(*wire);
    // The patched bytes go in through call, since post takes a message and would need libcups to
    // hold the id it refuses to set.
    Reply r = call(site.server(), "/ipp/print/office", in);
    ASSERT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.contentType, "application/ipp");
    ASSERT_GE(r.body.size(), 8u);
    // Bytes 0 and 1 are the version and 4 to 7 the id. Bytes 2 and 3 are left out of the
    // comparison: they hold the operation in a request but the status in an answer.
    EXPECT_EQ(r.body.substr(0, 2), wire->substr(0, 2)) << c.id;
    EXPECT_EQ(r.body.substr(4, 4), wire->substr(4, 4)) << c.id;
  }
}

TEST(QueueEndpoint, UnsupportedOperation) {
  IppSite site(kSiteJSON);
  for (ipp_op_t op : {IPP_OP_HOLD_JOB, IPP_OP_PAUSE_PRINTER, IPP_OP_CUPS_GET_PRINTERS, static_cast<ipp_op_t>(0x7777)}) {
    Reply r = post(site.server(), "/ipp/print/office", newRequest(op).get());
    EXPECT_EQ(r.status(), IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
    EXPECT_EQ(r.statusMessage(), "operation not supported");
    // The whole list is compared, so a refusal that gained another operation attribute would fail
    // here as well as one that lost its message.
    EXPECT_EQ(attrNames(r.msg.get(), IPP_TAG_OPERATION),
              (std::vector<std::string>{"attributes-charset", "attributes-natural-language", "status-message"}));
  }
}

// Follows one Print-Job from the request to the stored job, its document and the log line. Several
// values change on the way: OFFICE becomes the configured office, the tab in the title becomes a
// space, and the client address loses its brackets and port. The owner keeps its domain prefix and
// letter case.
TEST(PrintJob, StoresWhatTheComputerSent) {
  IppSite site(kSiteJSON);
  // Has to exist before the request is posted, or the line logged on receipt would be missed.
  LogCapture logs;
  IppPtr req = printJob("SITE\\Anna", "application/pdf", "Quarterly\treport");
  // Copies, sides and colour mode belong to the job group, unlike the user, title and format,
  // which printJob puts in the operation group.
  addInt(req.get(), IPP_TAG_JOB, "copies", 3);
  addText(req.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", "two-sided-short-edge");
  addText(req.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", "monochrome");
  std::string pdf = makePdf(3);
  Reply r = post(site.server(), "/ipp/print/OFFICE", req.get(), pdf, From{.remote = "[2001:db8::7]:40000"});
  ASSERT_EQ(r.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrText(r.msg.get(), "job-state"), "pending-held");
  EXPECT_EQ(attrText(r.msg.get(), "job-uri"),
            "ipp://print.example.test:8631/ipp/print/office/" + std::to_string(jobIdOf(r)));
  auto job = site.store().get(jobIdOf(r));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "office");
  EXPECT_EQ(job->owner, "SITE\\Anna");
  EXPECT_EQ(job->host, "2001:db8::7");
  EXPECT_EQ(job->name, "Quarterly report");
  EXPECT_EQ(job->format, "application/pdf");
  EXPECT_EQ(job->copies, 3);
  EXPECT_EQ(job->sides, "two-sided-short-edge");
  EXPECT_EQ(job->colourMode, "monochrome");
  EXPECT_EQ(job->state, "held");
  EXPECT_EQ(job->bytes, static_cast<int64_t>(pdf.size()));
  EXPECT_EQ(job->pages, 3);
  // Becoming held adds no entry of its own: the receipt is the whole history of a job that has
  // just arrived.
  ASSERT_EQ(job->history.size(), 1u);
  EXPECT_EQ(job->history[0].what, "received from 2001:db8::7 as SITE\\Anna");
  EXPECT_EQ(readFileOrEmpty(site.store().docPath(job->id)), pdf);

  // The flag is needed because the checks sit inside the loop: with no matching line they would
  // not run, and the test would pass without having seen anything.
  bool logged = false;
  for (const auto& l : logs.lines()) {
    if (l.find("msg=\"job received\"") == std::string::npos) continue;
    logged = true;
    EXPECT_NE(l.find("job=" + std::to_string(job->id) + " queue=office owner=SITE\\Anna bytes=" +
                     std::to_string(pdf.size()) + " pages=3"),
              std::string::npos)
        << l;
  }
  EXPECT_TRUE(logged);
}

// The requests name no user and no title, and one names no format. The owner then becomes unknown,
// the title Untitled, the copies 1 and the format the queue's first. Pages come from the
// document's content: a two-page PDF sent as octet-stream counts 2, while a document that cannot
// be counted, such as the bare word UNIRAST, is accepted with 0.
TEST(PrintJob, Defaults) {
  IppSite site(kSiteJSON);
  struct Case {
    const char* what;
    std::string path;
    std::string format;
    std::string document;
    std::string wantFormat;
    int wantPages;
  } cases[] = {
      // The declared format is kept; the pages are those of what the
      // document is.
      {"octet-stream on a PDF queue", "/ipp/print/office", "application/octet-stream", makePdf(2),
       "application/octet-stream", 2},
      {"octet-stream on a raster queue", "/ipp/print/raster", "application/octet-stream", makePdf(2),
       "application/octet-stream", 2},
      {"octet-stream that is no known kind", "/ipp/print/office", "application/octet-stream", "\x1b%-12345X@PJL",
       "application/octet-stream", 0},
      {"no format: the queue's first, counted", "/ipp/print/office", "", makePdf(2), "application/pdf", 2},
      {"an offered raster format", "/ipp/print/raster", "image/urf", "UNIRAST", "image/urf", 0},
  };
  for (const auto& c : cases) {
    Reply r = post(site.server(), c.path, printJob("", c.format, "").get(), c.document);
    ASSERT_EQ(r.status(), IPP_STATUS_OK) << c.what;
    auto job = site.store().get(jobIdOf(r));
    ASSERT_TRUE(job) << c.what;
    EXPECT_EQ(job->format, c.wantFormat) << c.what;
    EXPECT_EQ(job->pages, c.wantPages) << c.what;
    EXPECT_EQ(job->owner, "unknown") << c.what;
    EXPECT_EQ(job->name, "Untitled") << c.what;
    EXPECT_EQ(job->copies, 1) << c.what;
    EXPECT_EQ(job->host, "192.0.2.7") << c.what;
  }
}

// The three operations that describe a new job apply the same format check, so a client that
// validates first gets the answer that printing would give. The check is against the formats of
// the addressed queue: image/urf is refused by office and accepted by raster.
TEST(PrintJob, FormatNotAccepted) {
  IppSite site(kSiteJSON);
  for (ipp_op_t op : {IPP_OP_PRINT_JOB, IPP_OP_CREATE_JOB, IPP_OP_VALIDATE_JOB}) {
    IppPtr req = printJob("anna", "image/urf");
    ippSetOperation(req.get(), op);
    Reply r = post(site.server(), "/ipp/print/office", req.get(), "UNIRAST");
    EXPECT_EQ(r.status(), IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED) << ippOpString(op);
    EXPECT_EQ(r.statusMessage(), "this queue does not accept image/urf");
    // Letter case counts.
    ippSetOperation(req.get(), op);
    IppPtr upper = printJob("anna", "Application/PDF");
    ippSetOperation(upper.get(), op);
    EXPECT_EQ(post(site.server(), "/ipp/print/office", upper.get()).status(),
              IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
  }
  // Print-Job and Create-Job were refused before a job was made, so not even a cancelled one is
  // left in the store.
  EXPECT_TRUE(site.store().list().empty());

  // The lambda's request is a temporary that lives until the end of this full expression, so the
  // raw pointer from get() stays valid while post runs.
  Reply ok = post(site.server(), "/ipp/print/raster", [] {
    IppPtr r = printJob("anna", "image/urf");
    ippSetOperation(r.get(), IPP_OP_VALIDATE_JOB);
    return r;
  }().get());
  EXPECT_EQ(ok.status(), IPP_STATUS_OK);
  // A plain success carries no status-message; the refusals above do.
  EXPECT_EQ(attrNames(ok.msg.get(), IPP_TAG_OPERATION),
            (std::vector<std::string>{"attributes-charset", "attributes-natural-language"}));
  EXPECT_TRUE(site.store().list().empty());
}

// copies-supported is 1-999 on every queue: a request outside it is refused
// before a job is made (a direct queue would otherwise pass 2^31-1 copies
// on to its printer).
TEST(PrintJob, CopiesWithinTheAdvertisedRange) {
  IppSite site(kSiteJSON);
  struct Case {
    int copies;
    bool ok;
  } cases[] = {{1, true}, {999, true}, {0, false}, {-1, false}, {1000, false}, {2147483647, false}};
  for (const char* queue : {"/ipp/print/office", "/ipp/print/direct"}) {
    for (ipp_op_t op : {IPP_OP_PRINT_JOB, IPP_OP_CREATE_JOB, IPP_OP_VALIDATE_JOB}) {
      for (const auto& c : cases) {
        // Counted anew for each case, because accepted Print-Job and Create-Job requests add jobs
        // to this same store while Validate-Job adds none. A refused request must leave the number
        // as it was just before.
        const size_t before = site.store().list().size();
        IppPtr req = printJob("anna");
        ippSetOperation(req.get(), op);
        addInt(req.get(), IPP_TAG_JOB, "copies", c.copies);
        Reply r = post(site.server(), queue, req.get(), makePdf(1));
        const std::string what = std::string(queue) + " " + ippOpString(op) + " " + std::to_string(c.copies);
        if (c.ok) {
          EXPECT_EQ(r.status(), IPP_STATUS_OK) << what;
          continue;
        }
        EXPECT_EQ(r.status(), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) << what;
        EXPECT_EQ(r.statusMessage(), "copies must be between 1 and 999") << what;
        EXPECT_EQ(site.store().list().size(), before) << what << ": no job";
      }
    }
  }
}

// The limit itself is allowed and one byte more is not. The size is found out while the body is
// read, after the job was made, so an oversized document leaves a cancelled job with the reason
// and not simply no job.
TEST(PrintJob, DocumentSizeLimit) {
  IppSite site(kSiteJSON, "ipp-limit");
  auto wire = encodeIpp(printJob("anna", "application/octet-stream").get());
  ASSERT_TRUE(wire.ok());

  GeneratedReader exact(*wire, kMaxDocumentBytes);
  Reply ok = call(site.server(), "/ipp/print/office", exact);
  ASSERT_EQ(ok.status(), IPP_STATUS_OK);
  auto held = site.store().get(jobIdOf(ok));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, "held");
  EXPECT_EQ(held->bytes, kMaxDocumentBytes);
  // Gives back the disk space of the first document, so the two uploads of about 512 MB each are
  // not stored together.
  site.store().dropDoc(held->id);

  GeneratedReader over(*wire, kMaxDocumentBytes + 1);
  Reply refused = call(site.server(), "/ipp/print/office", over);
  EXPECT_EQ(refused.status(), IPP_STATUS_ERROR_INTERNAL);
  EXPECT_EQ(refused.statusMessage(), "document larger than 512 MB");
  EXPECT_EQ(groupCount(refused.msg.get(), IPP_TAG_JOB), 0);
  std::vector<Job> jobs = site.store().list();
  // Two jobs: the one held at the limit and the refused one. The list starts with the newest, so
  // index 0 is the refused job.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, "cancelled");
  EXPECT_EQ(jobs[0].error, "document larger than 512 MB");
  EXPECT_EQ(jobs[0].history.size(), 1u) << "no entry for the cancel";
  EXPECT_EQ(readFileOrEmpty(site.store().docPath(jobs[0].id)), "") << "the document is deleted";
}

// The request part is complete, so it parses and a job is made; the failure comes in the middle of
// the document. The reader's error text reaches both the client, as the status message, and the
// stored job.
TEST(PrintJob, BrokenBodyCancelsTheJob) {
  IppSite site(kSiteJSON);
  auto wire = encodeIpp(printJob("anna").get());
  ASSERT_TRUE(wire.ok());
  // The flag makes the reader fail after its text where a plain end of input would look like a
  // finished document.
  test::ScriptedReader body(*wire + "%PDF-1.4 and then the line drops", true);
  Reply r = call(site.server(), "/ipp/print/office", body);
  EXPECT_EQ(r.status(), IPP_STATUS_ERROR_INTERNAL);
  EXPECT_EQ(r.statusMessage(), "connection reset by peer");
  std::vector<Job> jobs = site.store().list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, "cancelled");
  EXPECT_EQ(jobs[0].error, "connection reset by peer");
}

// A job made by Create-Job collects its document over several requests: it stays incoming while
// last-document is false, and becomes held after the request that ends it. What each request
// brings is appended, so the file equals the PDF once both parts are in, and its pages are counted
// from the joined file.
TEST(CreateJob, SendDocumentSequence) {
  IppSite site(kSiteJSON);
  IppPtr create = printJob("anna");
  ippSetOperation(create.get(), IPP_OP_CREATE_JOB);
  Reply created = post(site.server(), "/ipp/print/office", create.get(), "ignored: Create-Job has no document");
  ASSERT_EQ(created.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrText(created.msg.get(), "job-state"), "pending");
  EXPECT_EQ(attrText(created.msg.get(), "job-state-reasons"), "job-incoming");
  const int64_t id = jobIdOf(created);
  // The data posted along with Create-Job was not stored as a first part; otherwise the finished
  // file would begin with it.
  EXPECT_EQ(site.store().get(id)->bytes, 0);

  std::string pdf = makePdf(2);
  // Cut at byte 100, inside the PDF, so the page count of 2 expected at the end needs both parts
  // in the right order.
  std::string first = pdf.substr(0, 100), rest = pdf.substr(100);
  // The user is written in capitals while the job belongs to anna: names are compared without
  // regard to case.
  IppPtr part = jobRequest(IPP_OP_SEND_DOCUMENT, id, "ANNA");
  addBool(part.get(), IPP_TAG_OPERATION, "last-document", true);
  addBool(part.get(), IPP_TAG_OPERATION, "last-document", false);  // the last one wins
  Reply r1 = post(site.server(), "/ipp/print/office", part.get(), first);
  ASSERT_EQ(r1.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrText(r1.msg.get(), "job-state"), "pending");
  EXPECT_EQ(site.store().get(id)->state, "incoming");

  // No user name is accepted; without last-document the document is the last.
  Reply r2 = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_SEND_DOCUMENT, id, "").get(), rest);
  ASSERT_EQ(r2.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrText(r2.msg.get(), "job-state"), "pending-held");
  auto job = site.store().get(id);
  EXPECT_EQ(job->state, "held");
  EXPECT_EQ(job->bytes, static_cast<int64_t>(pdf.size()));
  EXPECT_EQ(job->pages, 2);
  EXPECT_EQ(readFileOrEmpty(job->file), pdf);

  // Not waiting any more.
  Reply again = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_SEND_DOCUMENT, id, "anna").get(), "x");
  // A job that is already held, an id that no job has and an id of 0 get the same status here.
  // Cancel-Job, Close-Job and Get-Job-Attributes differ: for an unknown job they answer not found.
  EXPECT_EQ(again.status(), IPP_STATUS_ERROR_NOT_POSSIBLE);
  EXPECT_EQ(again.statusMessage(), "job is not waiting for a document");
  Reply unknown = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_SEND_DOCUMENT, 999, "anna").get(), "x");
  EXPECT_EQ(unknown.status(), IPP_STATUS_ERROR_NOT_POSSIBLE);
  Reply noID = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_SEND_DOCUMENT, 0, "anna").get(), "x");
  EXPECT_EQ(noID.status(), IPP_STATUS_ERROR_NOT_POSSIBLE);
}

TEST(CreateJob, SendDocumentByAnotherPersonAndNewFormat) {
  IppSite site(kSiteJSON);
  IppPtr create = printJob("anna", "");
  ippSetOperation(create.get(), IPP_OP_CREATE_JOB);
  const int64_t id = jobIdOf(post(site.server(), "/ipp/print/raster", create.get()));
  // The requests that follow are built on this id, so the test stops if Create-Job was refused.
  ASSERT_GT(id, 0);

  Reply other = post(site.server(), "/ipp/print/raster", jobRequest(IPP_OP_SEND_DOCUMENT, id, "bob").get(), "x");
  EXPECT_EQ(other.status(), IPP_STATUS_ERROR_NOT_AUTHORIZED);
  EXPECT_EQ(other.statusMessage(), "not your job");
  // The refusal comes before the document is stored: not one byte of the other person's data was
  // added.
  EXPECT_EQ(site.store().get(id)->bytes, 0);

  // The document's own format replaces the job's, unchecked against the
  // queue; the domain prefix does not make it another person.
  IppPtr send = jobRequest(IPP_OP_SEND_DOCUMENT, id, "SITE\\anna");
  addText(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "image/jpeg");
  ASSERT_EQ(post(site.server(), "/ipp/print/raster", send.get(), "jpeg bytes").status(), IPP_STATUS_OK);
  auto job = site.store().get(id);
  EXPECT_EQ(job->format, "image/jpeg");
  EXPECT_EQ(job->state, "held");
  EXPECT_EQ(job->pages, 0);

  // A PDF whose Send-Document declares it as octet-stream is counted as the
  // PDF it is.
  IppPtr pdfJob = printJob("anna", "application/pdf");
  ippSetOperation(pdfJob.get(), IPP_OP_CREATE_JOB);
  const int64_t second = jobIdOf(post(site.server(), "/ipp/print/raster", pdfJob.get()));
  IppPtr octets = jobRequest(IPP_OP_SEND_DOCUMENT, second, "anna");
  addText(octets.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "application/octet-stream");
  ASSERT_EQ(post(site.server(), "/ipp/print/raster", octets.get(), makePdf(5)).status(), IPP_STATUS_OK);
  EXPECT_EQ(site.store().get(second)->format, "application/octet-stream");
  EXPECT_EQ(site.store().get(second)->pages, 5);
}

// A job can be cancelled by its owner while it is held, incoming or failed. Names match without
// their domain prefix and without regard to case, so SITE\ANNA may cancel Anna's job. Without a
// user name the answer is a refusal, even for the stored owner SITE\, which is empty once the
// prefix is gone: two empty names must not count as the same person.
TEST(CancelJob, Rules) {
  IppSite site(kSiteJSON);
  // Puts the job straight into the store, since states such as sent or expired cannot be reached
  // with a single request. A document is written to the job's file so that the checks can tell a
  // deleted one from one left alone.
  auto make = [&](const std::string& owner, const std::string& state) {
    Job j;
    j.queue = "office";
    j.owner = owner;
    j.name = "doc";
    j.format = "application/pdf";
    j.state = state;
    Job stored = site.store().create(j).job;
    writeFile(stored.file, "document");
    return stored.id;
  };
  struct Case {
    const char* what;
    std::string owner, state, user;
    ipp_status_t status;
    std::string message;
  } cases[] = {
      {"owner, held", "anna", "held", "anna", IPP_STATUS_OK, ""},
      {"owner, incoming", "anna", "incoming", "anna", IPP_STATUS_OK, ""},
      {"owner, failed", "anna", "failed", "anna", IPP_STATUS_OK, ""},
      {"case and domain prefix", "Anna", "held", "SITE\\ANNA", IPP_STATUS_OK, ""},
      {"prefix on the stored owner", "SITE\\anna", "held", "anna", IPP_STATUS_OK, ""},
      {"no user name", "anna", "held", "", IPP_STATUS_ERROR_NOT_AUTHORIZED, "only the owner can cancel this job"},
      {"someone else", "anna", "held", "bob", IPP_STATUS_ERROR_NOT_AUTHORIZED, "only the owner can cancel this job"},
      {"owner that normalises to nothing", "SITE\\", "held", "", IPP_STATUS_ERROR_NOT_AUTHORIZED,
       "only the owner can cancel this job"},
      {"already cancelled", "anna", "cancelled", "anna", IPP_STATUS_ERROR_NOT_POSSIBLE,
       "the job has already been sent to a printer"},
      {"expired", "anna", "expired", "anna", IPP_STATUS_ERROR_NOT_POSSIBLE, "the job has already been sent to a printer"},
      {"sent", "anna", "sent", "anna", IPP_STATUS_ERROR_NOT_POSSIBLE, "the job has already been sent to a printer"},
      {"sending", "anna", "sending", "anna", IPP_STATUS_ERROR_NOT_POSSIBLE, "the job has already been sent to a printer"},
  };
  for (const auto& c : cases) {
    int64_t id = make(c.owner, c.state);
    Reply r = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CANCEL_JOB, id, c.user).get());
    EXPECT_EQ(r.status(), c.status) << c.what;
    EXPECT_EQ(r.statusMessage(), c.message) << c.what;
    auto job = site.store().get(id);
    // Success changes three things together: the state, the history and the document, which is
    // deleted. A refusal must leave the state and the document as they were, so a job on its way
    // to a printer keeps its file.
    if (c.status == IPP_STATUS_OK) {
      EXPECT_EQ(job->state, "cancelled") << c.what;
      EXPECT_EQ(job->history.back().what, "cancelled from the computer") << c.what;
      EXPECT_EQ(readFileOrEmpty(job->file), "") << c.what << ": document deleted";
      EXPECT_EQ(groupCount(r.msg.get(), IPP_TAG_JOB), 0) << c.what;
    } else {
      EXPECT_EQ(job->state, c.state) << c.what;
      EXPECT_EQ(readFileOrEmpty(job->file), "document") << c.what;
    }
  }
  // The job is looked up before the owner is compared, so an id without a job gives not found and
  // not a refusal.
  Reply missing = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CANCEL_JOB, 4242, "anna").get());
  EXPECT_EQ(missing.status(), IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(missing.statusMessage(), "job not found");
}

// Cancel-My-Jobs cancels the person's waiting jobs on the queue (those of
// job-ids when given) and nothing else.
TEST(CancelMyJobs, OnlyTheOwnersWaitingJobs) {
  IppSite site(kSiteJSON);
  auto make = [&](const std::string& queue, const std::string& owner, const std::string& state) {
    Job j;
    j.queue = queue;
    j.owner = owner;
    j.name = "doc";
    j.format = "application/pdf";
    j.state = state;
    return site.store().create(j).job.id;
  };
  // One job for each reason to be chosen or passed over: state, owner, queue and job-ids. The
  // incoming job's owner has a domain prefix and other letter case, yet it counts as anna's.
  const int64_t held = make("office", "anna", "held"), incoming = make("office", "SITE\\Anna", "incoming"),
                sent = make("office", "anna", "sent"), bobs = make("office", "bob", "held"),
                elsewhere = make("raster", "anna", "held"), second = make("office", "anna", "held");

  // The narrowed request goes first, as the general one below would cancel this job too.
  // jobRequest also writes a job-id of 0 here, which has no effect: job-ids makes the selection.
  IppPtr only = jobRequest(IPP_OP_CANCEL_MY_JOBS, 0, "anna");
  addInt(only.get(), IPP_TAG_OPERATION, "job-ids", static_cast<int>(second));
  ASSERT_EQ(post(site.server(), "/ipp/print/office", only.get()).status(), IPP_STATUS_OK);
  EXPECT_EQ(site.store().get(second)->state, "cancelled");
  EXPECT_EQ(site.store().get(held)->state, "held") << "not among job-ids";

  Reply all = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CANCEL_MY_JOBS, 0, "ANNA").get());
  ASSERT_EQ(all.status(), IPP_STATUS_OK);
  EXPECT_EQ(site.store().get(held)->state, "cancelled");
  EXPECT_EQ(site.store().get(held)->history.back().what, "cancelled from the computer");
  EXPECT_EQ(site.store().get(incoming)->state, "cancelled");
  EXPECT_EQ(site.store().get(sent)->state, "sent") << "gone on to a printer";
  EXPECT_EQ(site.store().get(bobs)->state, "held") << "someone else's";
  EXPECT_EQ(site.store().get(elsewhere)->state, "held") << "another queue";

  // Without a user name the request is refused outright and is not taken to mean everybody's jobs;
  // bob's held job is still there to show it.
  Reply nobody = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CANCEL_MY_JOBS, 0, "").get());
  EXPECT_EQ(nobody.status(), IPP_STATUS_ERROR_NOT_AUTHORIZED);
  EXPECT_EQ(site.store().get(bobs)->state, "held");
}

// Close-Job ends a Create-Job job as a last Send-Document would.
TEST(CloseJob, HoldsWhatCameOrCancelsAnEmptyJob) {
  IppSite site(kSiteJSON);
  // Each call makes a fresh incoming job without a document, the starting point of both halves of
  // the test.
  auto create = [&] {
    IppPtr req = printJob("anna");
    ippSetOperation(req.get(), IPP_OP_CREATE_JOB);
    return jobIdOf(post(site.server(), "/ipp/print/office", req.get()));
  };
  const int64_t id = create();
  IppPtr part = jobRequest(IPP_OP_SEND_DOCUMENT, id, "anna");
  // Keeps the job incoming although its whole document has arrived, which leaves the ending to
  // Close-Job.
  addBool(part.get(), IPP_TAG_OPERATION, "last-document", false);
  ASSERT_EQ(post(site.server(), "/ipp/print/office", part.get(), makePdf(3)).status(), IPP_STATUS_OK);
  ASSERT_EQ(site.store().get(id)->state, "incoming");

  Reply other = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CLOSE_JOB, id, "bob").get());
  EXPECT_EQ(other.status(), IPP_STATUS_ERROR_NOT_AUTHORIZED);
  Reply closed = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CLOSE_JOB, id, "anna").get());
  ASSERT_EQ(closed.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrText(closed.msg.get(), "job-state"), "pending-held");
  EXPECT_EQ(attrText(closed.msg.get(), "job-state-message"), "Held until you sign in at a copier");
  EXPECT_EQ(site.store().get(id)->state, "held");
  // The pages are counted on this path too, not just when a last Send-Document ends the job.
  EXPECT_EQ(site.store().get(id)->pages, 3);
  // Closed already: answered as it is.
  EXPECT_EQ(post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CLOSE_JOB, id, "").get()).status(),
            IPP_STATUS_OK);
  EXPECT_EQ(site.store().get(id)->state, "held");

  // With nothing received there is nothing to hold. The close still succeeds, and the job ends
  // cancelled with a reason in its error. The reply spells the state canceled, the IPP keyword,
  // while the store writes cancelled.
  const int64_t empty = create();
  Reply none = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CLOSE_JOB, empty, "anna").get());
  ASSERT_EQ(none.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrText(none.msg.get(), "job-state"), "canceled");
  EXPECT_EQ(site.store().get(empty)->error, "closed without a document");

  EXPECT_EQ(post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_CLOSE_JOB, 999, "anna").get()).status(),
            IPP_STATUS_ERROR_NOT_FOUND);
}

// Identify-Printer has nothing to light up: it is answered (clients call it
// from their set-up dialogs) and logged.
TEST(IdentifyPrinter, Answered) {
  IppSite site(kSiteJSON);
  LogCapture log;
  IppPtr req = newRequest(IPP_OP_IDENTIFY_PRINTER);
  addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_TEXT, "message", "Hello");
  Reply r = post(site.server(), "/ipp/print/office", req.get());
  EXPECT_EQ(r.status(), IPP_STATUS_OK);
  std::string lines;
  for (const auto& l : log.lines()) lines += l;
  EXPECT_NE(lines.find("msg=\"identify printer\" queue=office"), std::string::npos) << lines;
}

TEST(GetJobAttributes, UnknownJob) {
  IppSite site(kSiteJSON);
  // The store is empty, so neither id has a job; 0 is handled as an unknown job and not as a
  // malformed request.
  for (int64_t id : {int64_t{0}, int64_t{77}}) {
    Reply r = post(site.server(), "/ipp/print/office", jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, id, "").get());
    EXPECT_EQ(r.status(), IPP_STATUS_ERROR_NOT_FOUND);
    EXPECT_EQ(r.statusMessage(), "job not found");
  }
}

// Checks which jobs a queue lists, in what order, and how which-jobs and the user's name narrow
// the list. The default is the jobs not yet finished, newest first, and the value all gives the
// same list. A user name alone is enough to leave out other people's jobs, compared without domain
// prefix or case.
TEST(GetJobs, Filters) {
  IppSite site(kSiteJSON);
  // The store of a new site numbers its jobs from 1 in the order they are created, so the expected
  // ids below depend on the order of these rows.
  struct Stored {
    const char* queue;
    const char* owner;
    const char* state;
  } stored[] = {
      {"office", "anna", "held"},      // 1
      {"office", "bob", "incoming"},   // 2
      {"office", "anna", "printed"},   // 3
      {"Office", "ANNA", "sent"},      // 4
      {"raster", "anna", "held"},      // 5: another queue
      {"office", "anna", "cancelled"}, // 6
      {"office", "SITE\\anna", "failed"},  // 7
      {"office", "bob", "expired"},    // 8
      {"office", "bob", "delivered"},  // 9
  };
  for (const auto& s : stored) {
    Job j;
    j.queue = s.queue;
    j.owner = s.owner;
    j.state = s.state;
    (void)site.store().create(j);
  }
  // For office, 7 (failed), 4 (sent), 2 (incoming) and 1 (held) are unfinished, and 9, 8, 6 and 3
  // are completed. Job 4 belongs although its queue is written Office; job 5 is on raster and
  // appears in no list. Asking as anna drops 2, which is bob's, and leaves 7, 4 and 1.
  struct Case {
    std::string which, user;
    std::vector<int> ids;
  } cases[] = {
      {"", "", {7, 4, 2, 1}},
      {"not-completed", "", {7, 4, 2, 1}},
      {"all", "", {7, 4, 2, 1}},
      {"completed", "", {9, 8, 6, 3}},
      {"", "anna", {7, 4, 1}},
      {"", "DOMAIN\\Anna", {7, 4, 1}},
      {"completed", "bob", {9, 8}},
      {"", "carol", {}},
  };
  for (const auto& c : cases) {
    IppPtr req = newRequest(IPP_OP_GET_JOBS);
    if (!c.which.empty()) addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", c.which);
    if (!c.user.empty()) addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", c.user);
    addTexts(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", {"job-id"});
    Reply r = post(site.server(), "/ipp/print/office", req.get());
    ASSERT_EQ(r.status(), IPP_STATUS_OK);
    std::vector<int> ids;
    // Walks the whole message, because a search by name would stop at the first job's id. The
    // separators between groups are attributes without a name, hence the null check before the
    // comparison.
    for (ipp_attribute_t* a = ippFirstAttribute(r.msg.get()); a; a = ippNextAttribute(r.msg.get())) {
      if (ippGetName(a) && std::string_view(ippGetName(a)) == "job-id") ids.push_back(ippGetInteger(a, 0));
    }
    EXPECT_EQ(ids, c.ids) << "which=" << c.which << " user=" << c.user;
    EXPECT_EQ(groupCount(r.msg.get(), IPP_TAG_JOB), static_cast<int>(c.ids.size()));
    // One attribute per job: requested-attributes was obeyed, and nothing came along unasked.
    EXPECT_EQ(attrNames(r.msg.get(), IPP_TAG_JOB).size(), c.ids.size()) << "job-id alone, as asked";
  }
}

TEST(DirectQueue, HandsTheHeldJobToItsPrinter) {
  // Declared before the site, so it is destroyed after it and the factory's printers are there for
  // as long as the site may send.
  FakePrinters printers;
  IppSite site(kSiteJSON, "ipp", {.printers = printers.factory()});
  Reply r = post(site.server(), "/ipp/print/direct", printJob("anna").get(), makePdf(2));
  ASSERT_EQ(r.status(), IPP_STATUS_OK);
  const int64_t id = jobIdOf(r);
  // The reply does not wait for the printer: the job is handed over afterwards, so the test polls
  // for delivered before it looks at what was sent.
  ASSERT_TRUE(waitUntil([&] { return site.store().get(id)->state == "delivered"; }, std::chrono::seconds(10)));
  ASSERT_EQ(printers.sent().size(), 1u);
  EXPECT_EQ(printers.sent()[0].printer, "colour");
  EXPECT_EQ(printers.sent()[0].job.owner, "anna");
  EXPECT_EQ(site.store().get(id)->pages, 2) << "counted before it was sent";
  // Entry 0 is the receipt, so the hand-over is the second entry.
  EXPECT_EQ(site.store().get(id)->history.at(1).what, "printed directly to Colour copier by anna");

  // A hold queue's job is not.
  Reply held = post(site.server(), "/ipp/print/office", printJob("anna").get(), makePdf(1));
  ASSERT_EQ(held.status(), IPP_STATUS_OK);
  // That nothing is sent can be seen only by giving it time to happen: a mistaken hand-over would
  // have these 100 ms to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(site.store().get(jobIdOf(held))->state, "held");
  EXPECT_EQ(printers.sent().size(), 1u);
}

TEST(DirectQueue, PrinterGoneStaysHeld) {
  FakePrinters printers;
  IppSite site(kSiteJSON, "ipp", {.printers = printers.factory()});
  // A configuration that names a printer that is no longer there, as a
  // portal pull could leave it.
  Config c = *site.server().cfg();
  for (auto& q : c.queues) {
    if (q.name == "direct") q.printer = "gone";
  }
  site.server().swapConfig(std::make_shared<const Config>(c));
  Reply r = post(site.server(), "/ipp/print/direct", printJob("anna").get(), makePdf(1));
  ASSERT_EQ(r.status(), IPP_STATUS_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto job = site.store().get(jobIdOf(r));
  // The client's request succeeded and the document is kept: a missing printer leaves the job
  // held, with no error recorded, instead of failing it.
  EXPECT_EQ(job->state, "held");
  EXPECT_EQ(job->error, "");
  EXPECT_TRUE(printers.sent().empty());
}
