// A job is acknowledged only when it is on disk: when the store cannot
// save a step of the intake, the computer gets an IPP error, and the job
// is neither left behind in memory as if stored nor held after a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "ipp/service.h"
#include "ipp_fixture.h"
#include "site_config.h"
#include "store/store.h"
#include "support/failing_job_file.h"
#include "support/log_capture.h"
#include "support/pdf.h"

using namespace tp;
using namespace tp::test;

namespace {

constexpr const char* kQueue = "/ipp/print/office";

IppPtr printRequest(ipp_op_t op) {
  IppPtr r = newRequest(op);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", "ipp://print.example.test:8631/ipp/print/office");
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "anna");
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "application/pdf");
  return r;
}

// The request and its document; `atEnd` runs when the body is used up.
class Body : public Reader {
 public:
  Body(std::string bytes, std::function<void()> atEnd) : bytes_(std::move(bytes)), atEnd_(std::move(atEnd)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, bytes_.size() - pos_);
    if (k == 0 && atEnd_) std::exchange(atEnd_, nullptr)();
    bytes_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  std::function<void()> atEnd_;
};

TEST(IntakeFaults, NothingIsAcknowledgedThatIsNotOnDisk) {
  enum class Step { Create, Document, Held };
  struct Case {
    const char* name;
    Step step;
    ipp_op_t op;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"the new job cannot be saved", Step::Create, IPP_OP_CREATE_JOB, "could not store the job",
       "msg=\"spool disk full\""},
      {"the document cannot be written", Step::Document, IPP_OP_PRINT_JOB,
       "write document: no space left on device", "msg=\"spool disk full\""},
      {"the held job cannot be saved", Step::Held, IPP_OP_PRINT_JOB, "could not store the job",
       "msg=\"spool disk full\""},
  };
  const std::string pdf = makePdf(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto faults = std::make_shared<SaveFaults>();
    IppSite site(kSiteJSON, "ipp-faults", {.store = failingSaves(faults)});
    const std::string spool = site.server().cfg()->spoolDir;
    std::function<void()> atEnd;
    if (c.step == Step::Create) faults->failFromNow();
    if (c.step == Step::Document) {
      // The document's file is the full device: every write is refused.
      ASSERT_EQ(::symlink("/dev/full", site.store().docPath(1).c_str()), 0);
    }
    if (c.step == Step::Held) atEnd = [&] { faults->failFromNow(); };

    LogCapture log;
    auto wire = encodeIpp(printRequest(c.op).get());
    ASSERT_TRUE(wire.ok());
    Body body(*wire + (c.op == IPP_OP_PRINT_JOB ? pdf : ""), atEnd);
    Reply refused = call(site.server(), kQueue, body);
    EXPECT_EQ(refused.status(), IPP_STATUS_ERROR_INTERNAL);
    EXPECT_EQ(refused.statusMessage(), c.message);
    EXPECT_EQ(groupCount(refused.msg.get(), IPP_TAG_JOB), 0);
    EXPECT_TRUE(log.has(c.logged));

    // Nothing waits to be printed, and the document is gone.
    for (const Job& j : site.store().list()) {
      EXPECT_EQ(j.state, "cancelled") << j.id;
      EXPECT_FALSE(j.error.empty());
    }
    EXPECT_EQ(readFileOrEmpty(site.store().docPath(1)), "");

    // Once the disk takes writes again, the next job gets a new id and is
    // held, also after a restart.
    faults->heal();
    Reply ok = post(site.server(), kQueue, printRequest(IPP_OP_PRINT_JOB).get(), pdf);
    ASSERT_EQ(ok.status(), IPP_STATUS_OK);
    const int64_t id = attrInt(ok.msg.get(), "job-id", IPP_TAG_JOB);
    EXPECT_EQ(id, 2);
    auto reopened = openStore(spool);
    ASSERT_TRUE(reopened);
    for (const Job& j : (*reopened)->list()) {
      if (j.id == id)
        EXPECT_EQ(j.state, "held");
      else
        EXPECT_NE(j.state, "held") << j.id;
    }
    EXPECT_TRUE((*reopened)->get(id));
  }
}

}  // namespace
