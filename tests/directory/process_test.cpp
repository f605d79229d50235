// The real tarnwey-print binary with a directory (slapd) and the fake
// portal: a person known only from the directory signs in at the release
// screen with their directory password, a hostile name signs nobody in,
// and the directory's people reach the portal at start.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "support/fake_portal.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/slapd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/portal_file.h"

using namespace std::chrono_literals;

namespace tp::test {
namespace {

// Sixty-four hex digits, so 32 bytes. It is fixed, so the portal's copy of the settings and the
// one on disk carry the same key.
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The pointer is tested first because a std::string must not be built from the null that getenv
// gives for an unset variable. A variable that is set but empty still counts as set.
std::string binary() {
  const char* b = std::getenv("TP_BINARY");
  return b ? b : "tarnwey-print";
}

// The two arguments are spliced into the JSON as they are, so neither may hold a quote or a
// backslash. The bind DN and password must be ones that slapd accepts, or no sign-in and no sync
// can succeed.
std::string siteConfig(const std::string& listen, const std::string& ldapUrl) {
  return R"({"site":"Directory site","hash_key":")" + std::string(kKeyHex) + R"(","listen":")" + listen +
         R"(","tls_listen":"off","network_search":false,"logins":{"password":true},)" +
         R"("directory":{"url":")" + ldapUrl + R"(","base_dn":"dc=example,dc=test",)" +
         R"("bind_dn":"cn=svc-print,ou=service,dc=example,dc=test","bind_password":"svc-secret",)" +
         R"("card_attribute":"cardNumber"}})";
}

// An error in the result means that no answer came. A refused sign-in is still an answer, with
// status 401, so callers check the result first and then the status.
Result<HttpAnswer> login(const std::string& base, const std::string& user, const std::string& password) {
  static const HttpClient client;
  HttpRequest r;
  r.method = "POST";
  r.url = base + "/api/login";
  r.headers = {{"Content-Type", "application/json"}};
  r.hasBody = true;
  // The request refers to the body: it lives until the answer is in.
  const std::string json = boost::json::serialize(
      boost::json::object{{"method", "password"}, {"username", user}, {"secret", password}, {"printer", "p1"}});
  r.body = json;
  r.limit = 30s;
  return client.send({}, r);
}

// slapd and the portal run before the binary is spawned, because it contacts both while starting.
// The port is also chosen beforehand, since it goes into the settings as well as the address the
// test calls.
TEST(DirectoryProcess, DirectoryPeopleSignInAndReachThePortal) {
  TempDir d("directory-run");
  auto slapd = Slapd::start(d.file("slapd"));
  ASSERT_TRUE(slapd) << slapd.error().message();
  FakePortal portal;
  auto port = freePort();
  ASSERT_TRUE(port);
  const std::string listen = "127.0.0.1:" + std::to_string(*port);
  const std::string site = siteConfig(listen, (*slapd)->ldapUrl());
  portal.setConfig(site);
  writeFile(d.file("portal.json"), encodePortal({portal.url(), FakePortal::kSiteId, FakePortal::kToken}));
  writeFile(d.file("tarnwey-print.json"), site);

  // The CA file goes in through the child's own environment, since libldap takes that setting from
  // the process that uses it. Without it slapd's certificate would not verify.
  auto child = ChildProcess::spawn({.argv = {binary(), "-config", d.file("tarnwey-print.json")},
                                    .env = {{"LDAPTLS_CACERT", (*slapd)->caFile()}},
                                    .outputFile = d.file("run.log")});
  ASSERT_TRUE(child) << child.error().message();
  // Reads the whole log again at each call, so it can be polled while the child is still writing.
  auto logged = [&](const std::string& part) { return readFileOrEmpty(d.file("run.log")).find(part) != std::string::npos; };
  ASSERT_TRUE(waitUntil([&] { return logged("Tarnwey Print started"); }, 60s)) << readFileOrEmpty(d.file("run.log"));

  const std::string base = "http://" + listen;
  auto alice = login(base, "alice", Slapd::kPassword);
  ASSERT_TRUE(alice) << alice.error().message();
  ASSERT_EQ(alice->status, 200) << alice->body;
  auto v = json::parse(alice->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("username").as_string(), "alice");
  EXPECT_EQ(v->at("name").as_string(), "Alice Archer");
  // Both names come with alice's real password. If the star worked as a wildcard, "alic*" would
  // find exactly her and sign in, so a 401 shows that the name was taken literally.
  for (const char* hostile : {"alic*", "*"}) {
    auto refused = login(base, hostile, Slapd::kPassword);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << hostile << ": " << refused->body;
  }

  // The first sync runs at start: the people with their cards and groups.
  ASSERT_TRUE(waitUntil([&] { return !portal.requests("directory").empty(); }, 60s))
      << readFileOrEmpty(d.file("run.log"));
  auto report = json::parse(portal.requests("directory").front().body);
  ASSERT_TRUE(report);
  const auto& r = report->as_object();
  EXPECT_EQ(r.at("source").as_string(), "ldap");
  EXPECT_TRUE(r.at("error").is_null());
  EXPECT_FALSE(r.contains("warning"));
  ASSERT_TRUE(r.at("users").is_array());
  // Started without extra people, slapd yields alice, bob, dave, erin and one "twin"; the disabled
  // carol is left out.
  EXPECT_EQ(r.at("users").as_array().size(), 5u);
  // The order of the users is not relied on. Without this flag the loop would pass even if alice
  // were missing from the report.
  bool sawAlice = false;
  for (const auto& u : r.at("users").as_array()) {
    if (u.at("username").as_string() != "alice") continue;
    sawAlice = true;
    EXPECT_EQ(u.at("card").as_string(), "0004711001");
    EXPECT_EQ(boost::json::serialize(u.at("groups")), R"(["finance","print-users"])");
  }
  EXPECT_TRUE(sawAlice);
  EXPECT_TRUE(logged("msg=\"directory read\" source=ldap people=5"));
  // Checked after the sign-ins and the sync, so that the log already covers both uses of the
  // service account.
  EXPECT_FALSE(logged("svc-secret")) << "the bind password is never logged";
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
}  // namespace tp::test
