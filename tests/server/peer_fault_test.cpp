// Machines in a fault, as their SNMP agents report it to the real status
// poller: the printer fault with its alternates, and a followed job that
// stalls and goes on again.
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "server/engine_fixture.h"
#include "status/poller.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/raw_sink.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

class PeerFaultTest : public EngineTest {
 protected:
  void SetUp() override {
    if (std::string missing = missingProgram({"snmpd", "snmpget"}); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    auto a = Snmpd::start(dir_.file("snmp-a"), addrA_.str());
    ASSERT_TRUE(a.ok()) << a.error().message();
    agentA_ = std::move(a.value());
    auto b = Snmpd::start(dir_.file("snmp-b"), addrB_.str());
    ASSERT_TRUE(b.ok()) << b.error().message();
    agentB_ = std::move(b.value());
  }

  // The site's machines: A and P report through agent A, the others
  // through agent B.
  void startSite(const std::string& uriA, const std::string& uriP, EngineSettings settings = {}) {
    Config c;
    PrinterCfg a = printerCfg("A", uriA);
    a.snmpHost = addrA_.str();
    a.alternates = {"B", "C", "D", "E"};
    PrinterCfg b = printerCfg("B", "ipp://127.0.0.1:9/ipp/print");
    b.snmpHost = addrB_.str();
    PrinterCfg cc = printerCfg("C", "ipp://127.0.0.1:9/ipp/print");
    cc.snmpHost = addrB_.str();
    cc.releaseAccess = ReleaseAccess{"groups", {"Finance"}, {}};
    PrinterCfg d = printerCfg("D", "ipp://127.0.0.1:9/ipp/print");
    d.snmpHost = addrA_.str();
    PrinterCfg e = printerCfg("E", "ipp://127.0.0.1:9/ipp/print", false, {"image/urf"});
    e.snmpHost = addrB_.str();
    PrinterCfg p = printerCfg("P", uriP);
    p.snmpHost = addrA_.str();
    c.printers = {a, b, cc, d, e, p};
    c.users = {userCfg("anna")};
    // The poller asks the server's configuration, once the server is there.
    poller_ = std::make_shared<SNMPPoller>([this] { return srv_->cfg(); }, SNMPPoller::Options{.every = 1h});
    source_ = poller_;
    start(c, settings);
    poller_->pollPass(stop_.get_token());
  }

  LoopbackAddress addrA_, addrB_;
  std::unique_ptr<Snmpd> agentA_, agentB_;
  std::shared_ptr<SNMPPoller> poller_;
};

TEST_F(PeerFaultTest, FaultAnswersWithTheAlternatesThePersonCanUse) {
  auto sink = RawSink::start("127.0.0.1");
  ASSERT_TRUE(sink.ok());
  startSite("socket://127.0.0.1:" + std::to_string((*sink)->port()), "ipp://127.0.0.1:9/ipp/print");
  int64_t id = addJob({.document = "PAGE"});

  agentA_->setPrinter(2, 3, "04 00");  // paper jam: A (and D) in a fault
  poller_->pollPass(stop_.get_token());
  auto r = engine().Release(as("anna"), {id}, "A", {});
  ASSERT_FALSE(r.ok());
  const PrinterFault* f = r.error().payload<PrinterFault>();
  ASSERT_NE(f, nullptr) << r.error().message();
  EXPECT_EQ(f->printer, "A");
  EXPECT_EQ(f->status.state, "fault");
  EXPECT_EQ(f->status.reasons, std::vector<std::string>{"jammed"});
  // B only: C is for Finance, D shares A's fault (last known), E does not take PDF.
  ASSERT_EQ(f->alternates.size(), 1u);
  EXPECT_EQ(f->alternates[0].id, "B");
  EXPECT_EQ(f->alternates[0].status.state, "ready");
  EXPECT_EQ(job(id).state, "held");

  agentB_->setPrinter(2, 3, "40 00");  // B runs out of paper
  poller_->Refresh("B");
  r = engine().Release(as("anna"), {id}, "A", {});
  ASSERT_FALSE(r.ok());
  JsonWriter w;
  writeJson(w, *r.error().payload<PrinterFault>());
  EXPECT_NE(w.str().find(R"("alternates":null)"), std::string::npos) << w.str();

  agentA_->setPrinter(2, 3, "00 00");  // cleared: the fresh check lets it through
  r = engine().Release(as("anna"), {id}, "A", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<ReleaseResult>{{id, "delivered", ""}}));
  EXPECT_TRUE(waitUntil([&] { return (*sink)->finishedCount() == 1; }, 10s));
}

TEST_F(PeerFaultTest, FollowedJobStallsWhileTheMachineHasAFaultAndFollowingEndsAtItsLimit) {
  if (std::string missing = missingProgram({"ippeveprinter", "ipptool", "dbus-daemon"}); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  auto prn = IppEvePrinter::start(dir_.file("prn"), {.pageSeconds = 30});
  ASSERT_TRUE(prn.ok()) << prn.error().message();
  startSite("ipp://127.0.0.1:9/ipp/print", (*prn)->uri(), {.watch = 100ms, .watchFor = 1h});
  int64_t id = addJob({.pages = 2, .document = makePdf(2)});
  auto r = engine().Release(as("anna"), {id}, "P", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->at(0).state, "sent");

  agentA_->setPrinter(2, 3, "08 00");  // door open
  poller_->Refresh("P");
  ASSERT_TRUE(waitUntil([&] { return job(id).state == "stalled"; }, 20s));
  EXPECT_EQ(history(id).back(), "waiting: the printer has a fault");

  agentA_->setPrinter(2, 4, "00 00");  // printing again
  poller_->Refresh("P");
  ASSERT_TRUE(waitUntil([&] { return job(id).state == "sent"; }, 20s));
  EXPECT_EQ(history(id).back(), "the printer is working again");
  EXPECT_EQ(engine().following(), 1u);

  // Two hours on, the follow-up gives up at its next round; the job stays.
  clock_->advance(2h);
  EXPECT_TRUE(waitUntil([&] { return engine().following() == 0; }, 20s));
  EXPECT_EQ(job(id).state, "sent");
  EXPECT_EQ(history(id).back(), "the printer is working again");
}

}  // namespace
}  // namespace tp::test
