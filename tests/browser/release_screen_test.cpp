// The release screen in headless Chromium against the real program: the
// whole road of a print job, card linking, a machine in a fault, the page
// allowance and the idle sign-out. Screenshots of every view at the three
// screen sizes are kept in the build folder (artefacts/screens).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../api/wire_client.h"

#include "site.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(SiteTest, APrintedDocumentIsReleasedAtTheCopierAndFollowedUntilPrinted) {
  // Older documents fill the list below the screen's edge: their pictures
  // wait until they are scrolled to.
  print("anna", "Minutes.pdf", 1, 3);
  print("anna", "Quarterly report.pdf", 3);
  scenario("release.js", {{"TP_DOC", "Quarterly report.pdf"}, {"TP_DOC_PAGES", "3"}, {"TP_DOCS", "4"}});
  EXPECT_TRUE(waitState("Quarterly report.pdf", "printed", 60s)) << "state \"" << stateOf("Quarterly report.pdf") << "\"";
  auto history = historyOf("Quarterly report.pdf");
  EXPECT_TRUE(contains(history, "released to Lobby copier by anna"));
  EXPECT_TRUE(contains(history, "accepted by the printer"));
  EXPECT_EQ(received(*lobby), 1u);
  EXPECT_EQ(received(*annex), 0u);
}

TEST_F(SiteTest, AnUnlinkedCardIsLinkedAfterAPinSignIn) {
  scenario("card.js", {{"TP_CARD", "04A2197F"}});
  std::string cards = readFileOrEmpty(dir.file("spool/cards.json"));
  EXPECT_NE(cards.find("\"anna\""), std::string::npos) << cards;
}

TEST_F(SiteTest, AWaitingCardIsNeverLinkedToTheNextPerson) {
  scenario("walkaway.js", {{"TP_CARD", "04A2197F"}});
  std::string cards = readFileOrEmpty(dir.file("spool/cards.json"));
  EXPECT_EQ(cards.find("\"anna\""), std::string::npos) << cards;
}

TEST_F(SiteTest, AFaultedMachineOffersItsAlternateAndTheDocumentMovesThere) {
  print("anna", "Board pack.pdf", 2);
  // Out of paper: the fresh check the release makes sees it.
  lobbySnmp->setPrinter(2, 3, "40 00");
  scenario("fault.js", {{"TP_DOC", "Board pack.pdf"}});
  EXPECT_TRUE(waitState("Board pack.pdf", "printed", 60s)) << "state \"" << stateOf("Board pack.pdf") << "\"";
  EXPECT_TRUE(contains(historyOf("Board pack.pdf"), "released to Annex printer by anna"));
  EXPECT_EQ(received(*lobby), 0u);
  EXPECT_EQ(received(*annex), 1u);
}

class StalledSiteTest : public SiteTest {
 protected:
  void SetUp() override {
    lobbyPageSeconds = 1;  // 40 pages: printing for 40 s
    SiteTest::SetUp();
  }
};

TEST_F(StalledSiteTest, ADocumentStalledOnAFaultedMachineMovesOnlyWhenThePersonSaysSo) {
  print("anna", "Handbook.pdf", 40);
  // Released from another screen; then the machine runs out of paper while
  // it prints.
  auto login = sendRaw(port, buildRequest("POST", "/api/login", port, {{"Content-Type", "application/json"}},
                                           R"({"method":"pin","secret":"1234","printer":"lobby"})"));
  ASSERT_TRUE(login && login->status == 200);
  std::string token = login->body.substr(login->body.find("\"token\":\"") + 9, 48);
  auto released = sendRaw(port, buildRequest("POST", "/api/release", port,
                                               {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                               R"({"all":true})"));
  ASSERT_TRUE(released && released->status == 200) << (released ? released->body : "no answer");
  ASSERT_TRUE(waitState("Handbook.pdf", "sent", 10s));
  ASSERT_TRUE(waitUntil([&] { return received(*lobby) == 1; }, 10s));
  sendRaw(port, buildRequest("POST", "/api/logout", port,
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, "{}"));
  lobbySnmp->setPrinter(2, 4, "40 00");
  // The poller sees the fault within 15 s, the follow-up within 5 s more.
  ASSERT_TRUE(waitState("Handbook.pdf", "stalled", 40s)) << "state \"" << stateOf("Handbook.pdf") << "\"";

  scenario("stalled.js");
  EXPECT_TRUE(waitState("Handbook.pdf", "printed", 60s)) << "state \"" << stateOf("Handbook.pdf") << "\"";
  auto history = historyOf("Handbook.pdf");
  EXPECT_TRUE(contains(history, "cancelled on Lobby copier (")) << ::testing::PrintToString(history);
  EXPECT_TRUE(contains(history, "moved to Annex printer by anna")) << ::testing::PrintToString(history);
  EXPECT_EQ(received(*annex), 1u);
}

TEST_F(SiteTest, TooFewPagesLeftBlocksThePrintButton) {
  print("bob", "Long read.pdf", 6);
  scenario("quota.js", {{"TP_DOC", "Long read.pdf"}});
  EXPECT_EQ(stateOf("Long read.pdf"), "held");
}

TEST_F(SiteTest, AMinuteWithoutUseSignsOut) { scenario("idle.js"); }

class PhoneSiteTest : public SiteTest {
 protected:
  void SetUp() override {
    phoneRelease = true;
    SiteTest::SetUp();
  }
};

TEST_F(PhoneSiteTest, ADocumentIsReleasedFromAPhoneThroughTheCopiersQrCode) {
  print("anna", "Minutes.pdf", 2);
  scenario("phone_road.js", {{"TP_DOC", "Minutes.pdf"}});
  EXPECT_TRUE(waitState("Minutes.pdf", "printed", 60s)) << "state \"" << stateOf("Minutes.pdf") << "\"";
  EXPECT_TRUE(contains(historyOf("Minutes.pdf"), "released to Lobby copier by anna"));
  EXPECT_EQ(received(*lobby), 1u);
  EXPECT_EQ(received(*annex), 0u);
  // The phone's address (its code) is in no log line.
  EXPECT_EQ(readFileOrEmpty(dir.file("server.log")).find("/p/"), std::string::npos);
}

}  // namespace
}  // namespace tp::test
