// Pairing: the address rule, portal.json and the pairing request.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "sync/pair.h"
#include "sync/portal_file.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::TempDir;

// Checks which portal addresses are accepted, how portal.json is written and read back, and how
// pairSite turns the portal's answer into that file. One address rule runs through all three:
// checkPortalURL is asked directly, loadPortal applies it to a stored address and pairSite to a
// typed one. Each pairing case has a directory of its own but shares the fake portal, whose
// request log therefore grows from case to case.
TEST(PortalAddress, Rule) {
  // Plain http is accepted for loopback hosts only, including all of 127.x such as 127.9.0.1.
  // localhost.example merely begins like localhost and is refused. The scheme is matched without
  // regard to case. Text without a scheme is reported as not valid, rather than as needing https.
  struct Case {
    std::string address;
    std::string err;  // "" when accepted
  } cases[] = {
      {"http://127.0.0.1:8631", ""},
      {"http://127.9.0.1", ""},
      {"http://[::1]:8631", ""},
      {"http://localhost:8631", ""},
      {"https://10.0.0.5", ""},
      {"HTTPS://10.0.0.5", ""},
      {"http://10.0.0.5", "portal address \"http://10.0.0.5\" must use https"},
      {"http://localhost.example", "portal address \"http://localhost.example\" must use https"},
      {"ftp://portal.example", "portal address \"ftp://portal.example\" must use https"},
      {"", "portal address \"\" is not valid"},
      {"portal", "portal address \"portal\" is not valid"},
  };
  for (const auto& c : cases) {
    Status st = checkPortalURL(c.address);
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.address;
  }
}

TEST(PortalFileTest, LoadsAndRefusesDamagedFiles) {
  TempDir d;
  auto none = loadPortal(d.path());
  ASSERT_TRUE(none.ok());
  // A missing file is not an error: the result is ok and holds no pairing, which tells an unpaired
  // server from one with a damaged file.
  EXPECT_FALSE(none->has_value());

  PortalFile p{"https://portal.example", "s1", "twp_abc"};
  ASSERT_TRUE(savePortal(d.path(), p).ok());
  // The file holds the token, so only its owner may read it.
  EXPECT_EQ(test::fileMode(d.file("portal.json")), 0600u);
  EXPECT_EQ(test::readFileOrEmpty(d.file("portal.json")),
            "{\n \"url\": \"https://portal.example\",\n \"site_id\": \"s1\",\n \"token\": \"twp_abc\"\n}");
  auto back = loadPortal(d.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, p);

  // Members are matched without regard to case, and a missing site_id does not stop a file from
  // loading. The token must begin with twp_, and a stored address has to pass the same rule as a
  // typed one.
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"{", "portal.json: "},
      {R"({"url": "http://10.0.0.5", "token": "twp_abc"})", "portal address \"http://10.0.0.5\" must use https"},
      {R"({"url": "https://p.example", "token": "abc_1234"})", "portal.json has no token; pair the server again"},
      {R"({"URL": "https://p.example", "TOKEN": "twp_"})", ""},
  };
  for (const auto& c : cases) {
    test::writeFile(d.file("portal.json"), c.file);
    auto r = loadPortal(d.path());
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.file;
    } else {
      ASSERT_FALSE(r.ok()) << c.file;
      // Only the start is compared, since the text after the prefix comes from the JSON parser.
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
    }
  }
}

// One answer of the portal to a pairing request, with either the error it must lead to or the
// address that must be stored.
struct PairCase {
  std::string name;
  int status;
  std::string body;
  std::string typed;     // the address as typed ("" for the fake's own)
  std::string err;       // "" on success
  std::string storedUrl; // "" for the fake's address
};

TEST(PairSite, AnswersOfThePortal) {
  FakePortal portal;
  // The closing brace is left off so that a case can add portal_url before closing the object.
  std::string ok = std::string(R"({"site_id": "s9", "token": ")") + FakePortal::kToken + "\"";
  // A 200 answer still fails without a site or a properly prefixed token. A refusal shows the
  // portal's own error text, or the status line when there is no body. A plain-http portal_url is
  // ignored even on loopback, where the same address would be accepted if typed.
  PairCase cases[] = {
      {"plain", 200, ok + "}", "", "", ""},
      {"typed with spaces and slashes", 200, ok + "}", "  " + portal.url() + "//  ", "", ""},
      {"https portal_url adopted", 200, ok + R"(, "portal_url": "https://portal.example/base//"})", "", "",
       "https://portal.example/base"},
      {"plain-http portal_url ignored", 200, ok + R"(, "portal_url": "http://127.0.0.1:9"})", "", "", ""},
      {"token without prefix", 200, R"({"site_id": "s9", "token": "abc_123"})", "", "pairing failed: the portal sent an unexpected answer", ""},
      {"no site", 200, std::string(R"({"token": ")") + FakePortal::kToken + "\"}", "", "pairing failed: the portal sent an unexpected answer", ""},
      {"refused with text", 403, R"({"error": "code expired"})", "", "pairing refused: code expired", ""},
      {"refused without body", 403, "", "", "pairing refused: 403 Refused", ""},
  };
  HttpClient client;
  for (const auto& c : cases) {
    TempDir d;
    // A state file left from an earlier pairing, so that its removal on success can be seen.
    test::writeFile(d.file("portal-state.json"), "{}");
    portal.setPairAnswer(c.status, c.body);
    // The code is padded with spaces and a newline; the request checked after the loop must carry
    // it trimmed, as CODE-1.
    auto p = pairSite(PortalCtx{}, client, c.typed.empty() ? portal.url() : c.typed, " CODE-1 \n", d.path(), "host-a");
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().message(), c.err) << c.name;
      // A failed pairing must leave no portal.json behind; a missing file reads as empty here.
      EXPECT_EQ(test::readFileOrEmpty(d.file("portal.json")), "") << c.name;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->url, c.storedUrl.empty() ? portal.url() : c.storedUrl) << c.name;
    EXPECT_EQ(p->siteId, "s9");
    auto stored = loadPortal(d.path());
    ASSERT_TRUE(stored.ok() && stored->has_value()) << c.name;
    EXPECT_EQ(**stored, *p);
    EXPECT_EQ(test::fileMode(d.file("portal.json")), 0600u);
    EXPECT_EQ(test::readFileOrEmpty(d.file("portal-state.json")), "") << "a new pairing starts afresh";
  }
  auto sent = portal.requests("pair").back();
  EXPECT_EQ(sent.body, R"({"code":"CODE-1","hostname":"host-a","version":"0.2.6"})");
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  EXPECT_EQ(sent.headers["user-agent"], "tarnwey-print/0.2.6");
  // Pairing is what obtains the token, so this request has none to send.
  EXPECT_EQ(sent.headers.count("authorization"), 0u);
  EXPECT_EQ(sent.headers.count("x-tarnwey-version"), 0u);

  // Unreachable, and an address the rule refuses.
  TempDir d;
  portal.stop();
  auto down = pairSite(PortalCtx{}, client, portal.url(), "C", d.path(), "h");
  ASSERT_FALSE(down.ok());
  // What follows the prefix is the network error, whose wording depends on the system.
  EXPECT_EQ(down.error().message().rfind("could not reach " + portal.url() + ": ", 0), 0u) << down.error().message();
  // The slash typed at the end is gone from the message: the address is tidied before the rule is
  // applied.
  auto bad = pairSite(PortalCtx{}, client, "http://10.1.2.3/", "C", d.path(), "h");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "portal address \"http://10.1.2.3\" must use https");
}

}  // namespace
}  // namespace tp
