// The IPP service against real clients on loopback: ipptool with the test
// files CUPS ships, and cupsd as a printing computer with a driverless
// queue, over IPP and over IPPS.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cups_peers.h"
#include "ipptool_known.h"
#include "live_site.h"
#include "site_config.h"
#include "store/store.h"
#include "support/pdf.h"
#include "support/wait.h"

using namespace tp;
using namespace tp::test;

namespace {

std::string liveConfig() {
  std::string cfg = kSiteJSON;
  cfg.replace(cfg.find("\"off\""), 5, "\"127.0.0.1:0\"");
  return cfg;
}

struct SuiteResult {
  int passed = 0, skipped = 0;
  std::vector<std::string> unexpected;  // failures not in the table
};

SuiteResult summarise(const std::vector<std::pair<std::string, TestOutcome>>& outcomes) {
  SuiteResult r;
  for (const auto& [name, outcome] : outcomes) {
    if (outcome == TestOutcome::Pass) r.passed++;
    if (outcome == TestOutcome::Skip) r.skipped++;
    if (outcome == TestOutcome::Fail && !ipptoolKnownFailures().count(name)) r.unexpected.push_back(name);
  }
  return r;
}

bool havePeers(const std::vector<std::string>& programs, std::string& missing) {
  missing = missingProgram(programs);
  return missing.empty();
}

// Waits for the store to hold a job by `owner` that has arrived whole.
std::optional<Job> heldJobOf(Store& store, const std::string& owner) {
  std::optional<Job> found;
  waitUntil(
      [&] {
        for (const Job& j : store.list()) {
          if (j.owner == owner && j.state == "held") found = j;
        }
        return found.has_value();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  return found;
}

}  // namespace

class IpptoolPeer : public ::testing::TestWithParam<bool> {};

// Every bundled suite over IPP (false) and IPPS (true): the tests that
// fail are exactly those the table explains.
TEST_P(IpptoolPeer, StandardSuites) {
  std::string missing;
  if (!havePeers({"ipptool", "gs"}, missing)) GTEST_SKIP() << missing << " is not installed";
  const bool secure = GetParam();
  LiveSite live(liveConfig(), secure ? "ipps" : "ipp");
  ASSERT_FALSE(live.tlsAddr().empty());
  TempDir dir("ipptool");
  auto suites = IpptoolSuites::prepare(dir.path());
  ASSERT_TRUE(suites.ok()) << suites.error().message();
  const std::string uri = secure ? live.ippsUri("office") : live.ippUri("office");
  // A client that cannot talk to the service at all shows here, quickly.
  auto probe = suites->run("get-printer-attributes.test", uri, {}, std::chrono::seconds(30));
  ASSERT_TRUE(probe.ok()) << probe.error().message()
                          << (secure ? "\nlibcups (GnuTLS) reads no answer from a TLS 1.3 server that sends session "
                                       "tickets after the handshake; the TLS listener must send none"
                                     : "");
  for (const char* file : {"get-printer-attributes.test", "ipp-1.1.test", "ipp-2.0.test", "ipp-2.1.test",
                           "ipp-2.2.test", "ipp-everywhere.test"}) {
    auto outcomes = suites->run(file, uri);
    ASSERT_TRUE(outcomes.ok()) << file << ": " << outcomes.error().message();
    SuiteResult r = summarise(*outcomes);
    EXPECT_TRUE(r.unexpected.empty()) << file << " over " << uri << ": unexpected failures:\n  "
                                      << testing::PrintToString(r.unexpected);
    RecordProperty(std::string(file) + (secure ? " ipps" : " ipp"),
                   std::to_string(r.passed) + " passed, " + std::to_string(r.skipped) + " skipped");
  }
  // Print-Job with the document sent in chunks (ipptool's default above)
  // and with a length.
  for (const char* how : {"-C", "-L"}) {
    auto outcomes = suites->run("print-job.test", uri, {how});
    ASSERT_TRUE(outcomes.ok());
    EXPECT_TRUE(summarise(*outcomes).unexpected.empty()) << how;
  }
  EXPECT_GE(live.site().store().list().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(IppAndIpps, IpptoolPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPPS" : "IPP"; });

class CupsdPeer : public ::testing::TestWithParam<bool> {};

// A computer running CUPS adds the queue as a driverless printer and prints
// a PDF to it: the job is held with its owner, title, format and pages.
TEST_P(CupsdPeer, DriverlessQueuePrints) {
  std::string missing;
  if (!havePeers({"cupsd", "lpadmin", "lp", "lpstat"}, missing)) GTEST_SKIP() << missing << " is not installed";
  const bool secure = GetParam();
  LiveSite live(liveConfig(), secure ? "cups-ipps" : "cups-ipp");
  TempDir dir("cupsd");
  auto cupsd = PrivateCupsd::start(dir.path());
  ASSERT_TRUE(cupsd.ok()) << cupsd.error().message();

  const std::string uri = secure ? live.ippsUri("office") : live.ippUri("office");
  auto added = (*cupsd)->addDriverless("office", uri);
  ASSERT_TRUE(added.ok()) << added.error().message();
  std::string ppd = readFileOrEmpty(dir.file("etc/ppd/office.ppd"));
  EXPECT_NE(ppd.find("*cupsFilter2: \"application/vnd.cups-pdf application/pdf"), std::string::npos) << "sends PDF";
  EXPECT_NE(ppd.find("*DefaultPageSize: A4"), std::string::npos);
  EXPECT_NE(ppd.find("*OpenUI *Duplex"), std::string::npos);
  EXPECT_NE(ppd.find("*ColorDevice: True"), std::string::npos);

  writeFile(dir.file("report.pdf"), makePdf(3));
  auto printed = (*cupsd)->print("office", dir.file("report.pdf"), "Quarterly report", "anna");
  ASSERT_TRUE(printed.ok()) << printed.error().message();
  auto job = heldJobOf(live.site().store(), "anna");
  ASSERT_TRUE(job) << "no held job; cupsd log: " << (*cupsd)->errorLog();
  EXPECT_EQ(job->queue, "office");
  EXPECT_EQ(job->name, "Quarterly report");
  EXPECT_EQ(job->format, "application/pdf");
  EXPECT_EQ(job->pages, 3);
  EXPECT_EQ(job->host, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(IppAndIpps, CupsdPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPPS" : "IPP"; });
