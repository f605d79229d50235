// The IPP back-end against a real IPP printer (ippeveprinter with the
// harness's slow print command): print and follow, cancel mid-way, a
// refusal, a printer busy with another job, and IPPS.
#include <gtest/gtest.h>

#include "forward/ipp_printer.h"
#include "support/peers.h"
#include "support/pdf.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp {
namespace {

using namespace std::chrono_literals;

constexpr int kProcessing = 5, kCanceled = 7, kCompleted = 9;

class IppEveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = test::missingProgram({"ippeveprinter", "ipptool", "dbus-daemon", "qpdf"}); !m.empty())
      GTEST_SKIP() << m << " is not installed (package cups-ipp-utils, dbus or qpdf)";
  }
  void startPrinter(double pageSeconds) {
    test::IppEveOptions opts;
    opts.pageSeconds = pageSeconds;
    auto p = test::IppEvePrinter::start(dir.file("printer"), opts);
    ASSERT_TRUE(p.ok()) << p.error().message();
    printer = std::move(p.value());
  }
  SendJob pdfJob(int pages, const std::string& file = "doc.pdf") {
    SendJob j;
    j.documentPath = dir.file(file);
    test::writeFile(j.documentPath, test::makePdf(pages));
    j.owner = "anna";
    j.name = file;
    j.format = "application/pdf";
    return j;
  }
  // Follows a job until its state is `want` or a final one; the last state.
  JobStateInfo follow(Printer& p, int id, int want, std::chrono::milliseconds limit = 30s) {
    JobStateInfo last;
    test::waitUntil(
        [&] {
          auto st = p.JobState(stop.get_token(), id);
          EXPECT_TRUE(st.ok()) << st.error().message();
          if (st.ok()) last = *st;
          return !st.ok() || last.state == want || last.state >= kCanceled;
        },
        limit, 200ms);
    return last;
  }

  test::TempDir dir{"ippeve"};
  std::unique_ptr<test::IppEvePrinter> printer;
  std::stop_source stop;
};

TEST_F(IppEveTest, SendsAPdfAndFollowsItUntilPrinted) {
  startPrinter(0.5);
  auto p = IppPrinter::create(printer->uri()).value();
  SendJob j = pdfJob(2);
  auto id = p->Send(stop.get_token(), j);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_GT(*id, 0);
  JobStateInfo done = follow(*p, *id, kCompleted);
  EXPECT_EQ(done.state, kCompleted);
  EXPECT_EQ(done.pagesPrinted, 2);
  EXPECT_EQ(test::readFileOrEmpty(printer->outDir() + "/job-" + std::to_string(*id) + ".pdf"),
            test::readFileOrEmpty(j.documentPath));
}

TEST_F(IppEveTest, CancelsAJobThePrinterIsStillPrinting) {
  startPrinter(2);
  auto p = IppPrinter::create(printer->uri()).value();
  auto id = p->Send(stop.get_token(), pdfJob(10));
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_EQ(follow(*p, *id, kProcessing).state, kProcessing);
  ASSERT_TRUE(p->Cancel(stop.get_token(), *id).ok());
  JobStateInfo after = follow(*p, *id, kCanceled);
  EXPECT_EQ(after.state, kCanceled);
  EXPECT_LT(after.pagesPrinted, 10);
}

TEST_F(IppEveTest, RefusalsCarryTheStatusName) {
  startPrinter(0.5);
  // A format the printer was not told to accept.
  auto p = IppPrinter::create(printer->uri()).value();
  SendJob pcl = pdfJob(1, "doc.pcl");
  pcl.format = "application/vnd.hp-pcl";
  auto id = p->Send(stop.get_token(), pcl);
  ASSERT_FALSE(id.ok());
  // ippeveprinter names the value it does not support rather than the format.
  EXPECT_EQ(id.error().message(), "printer refused: client-error-attributes-or-values-not-supported");
  // A queue the printer does not have.
  auto wrong = IppPrinter::create(printer->uri() + "/other").value();
  auto st = wrong->JobState(stop.get_token(), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "printer refused: client-error-not-found");
}

TEST_F(IppEveTest, WaitsForAPrinterBusyWithAnotherJob) {
  startPrinter(0.5);
  auto p = IppPrinter::create(printer->uri()).value();
  auto first = p->Send(stop.get_token(), pdfJob(2, "first.pdf"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The printer takes one job at a time: this one is answered
  // server-error-busy until the first is done, and sent then.
  auto second = p->Send(stop.get_token(), pdfJob(1, "second.pdf"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(follow(*p, *first, kCompleted).state, kCompleted);
  EXPECT_EQ(follow(*p, *second, kCompleted).state, kCompleted);
}

TEST_F(IppEveTest, SendsOverIPPS) {
  startPrinter(0.5);
  auto p = IppPrinter::create(printer->ippsUri()).value();
  EXPECT_EQ(p->httpAddress().rfind("https://", 0), 0u);
  auto id = p->Send(stop.get_token(), pdfJob(1));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(follow(*p, *id, kCompleted).state, kCompleted);
}

}  // namespace
}  // namespace tp
