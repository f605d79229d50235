// The real tarnwey-print binary paired with the fake portal: it starts on
// the defaults without a configuration file, pulls and caches the site's
// configuration, sends a card linked at the release screen and the history
// of a released and printed job, and goes on from its cache when the
// portal is gone, across a restart.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "auth/hashes.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "support/fake_portal.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/portal_file.h"

using namespace std::chrono_literals;

namespace tp::test {
namespace {

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string binary() {
  const char* b = std::getenv("TP_BINARY");
  return b ? b : "tarnwey-print";
}

// The site as the portal sends it.
std::string siteConfig(const std::string& printerUri, const std::string& snmpHost) {
  std::string key = *hexDecode(kKeyHex);
  JsonWriter w;
  // The server runs on this machine's own interfaces: its printer search
  // must not probe them.
  w.beginObject().field("site", "Portal site").field("hash_key", kKeyHex).field("listen", "10.9.9.9:1");
  w.field("network_search", false);
  w.key("printers").beginArray();
  w.beginObject().field("id", "p1").field("uri", printerUri).field("snmp_host", snmpHost).endObject();
  w.endArray();
  w.key("queues").beginArray().beginObject().field("name", "office").endObject().endArray();
  w.key("users").beginArray();
  w.beginObject().field("username", "anna").field("pin_hash", hmacHex(key, "pin", "1234")).endObject();
  w.endArray();
  w.key("directory").raw(R"({"kind":"ldap","url":"ldap://127.0.0.1:1","base_dn":"dc=x","bind_dn":"cn=r","bind_password":"pw"})");
  w.endObject();
  return w.take();
}

struct Server {
  ChildProcess child;
  std::string log;
  Server(const std::string& config, const std::string& logPath) : log(logPath) {
    auto c = ChildProcess::spawn({.argv = {binary(), "-config", config}, .env = {}, .outputFile = logPath});
    if (c) child = std::move(*c);
    else ADD_FAILURE() << c.error().message();
  }
  std::string text() const { return readFileOrEmpty(log); }
  bool logged(const std::string& part) const { return text().find(part) != std::string::npos; }
};

// A JSON call to the release screen's API.
Result<HttpAnswer> api(const std::string& base, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& token = "") {
  static const HttpClient client;
  HttpRequest r;
  r.method = method;
  r.url = base + path;
  r.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  if (method == "POST") {
    r.hasBody = true;
    r.body = body;
  }
  r.limit = 30s;
  return client.send({}, r);
}

std::string member(const std::string& json, const char* key) {
  auto v = json::parse(json);
  if (!v || !v->is_object()) return "";
  const auto* m = json::member(v->as_object(), key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

// Whether the portal got a history row for job id in that state.
bool pushed(const FakePortal& portal, int64_t id, const std::string& state) {
  for (const auto& r : portal.requests("jobs")) {
    auto v = json::parse(r.body);
    if (!v) continue;
    for (const auto& row : v->at("jobs").as_array())
      if (row.at("server_job_id").as_int64() == id && row.at("state").as_string() == state) return true;
  }
  return false;
}

TEST(PortalProcess, PairedServerFollowsThePortalAndWorksFromItsCache) {
  for (const char* p : {"ippeveprinter", "ipptool", "snmpd", "dbus-daemon"})
    ASSERT_FALSE(findProgram(p).empty()) << p << " is not installed (scripts/install-deps.sh installs it)";
  TempDir d("portal-run");
  FakePortal portal;
  IppEveOptions po;
  po.pageSeconds = 0.05;
  auto printer = IppEvePrinter::start(d.file("printer"), po);
  ASSERT_TRUE(printer.ok()) << printer.error().message();
  LoopbackAddress snmpAddr;
  auto snmp = Snmpd::start(d.file("snmp"), snmpAddr.str());
  ASSERT_TRUE(snmp.ok()) << snmp.error().message();
  portal.setConfig(siteConfig((*printer)->uri(), snmpAddr.str()));
  writeFile(d.file("portal.json"), encodePortal({portal.url(), FakePortal::kSiteId, FakePortal::kToken}));
  const std::string config = d.file("tarnwey-print.json");

  // 1. Paired, no configuration file: the defaults, then the first pull,
  // applied and cached without the bind password.
  {
    Server s(config, d.file("run1.log"));
    ASSERT_TRUE(waitUntil([&] { return s.logged("Tarnwey Print configuration updated"); }, 60s)) << s.text();
    ASSERT_TRUE(waitUntil([&] { return !readFileOrEmpty(config).empty(); }, 10s));
    // The listeners of the defaults may be taken on a busy machine: this run
    // only has to pull; the next one listens where the test says.
    s.child.stop();
  }
  std::string cache = readFileOrEmpty(config);
  EXPECT_EQ(cache.find("\"pw\""), std::string::npos) << cache;
  EXPECT_NE(cache.find("\"bind_password\": \"\""), std::string::npos) << cache;
  EXPECT_NE(cache.find("\"listen\": \":8631\""), std::string::npos) << "the local (default) listen address wins";
  EXPECT_NE(cache.find("\"network_search\": false"), std::string::npos) << "the later runs start without the search";
  EXPECT_EQ(readFileOrEmpty(d.file("portal-state.json")).empty(), false);

  // The administrator moves the listeners (local settings stay local).
  auto port = freePort();
  ASSERT_TRUE(port.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto edited = json::parse(cache);
  ASSERT_TRUE(edited.ok());
  edited->as_object()["listen"] = "127.0.0.1:" + std::to_string(*port);
  edited->as_object()["tls_listen"] = "off";
  writeFile(config, boost::json::serialize(*edited));

  // 2. From the cache: a full pull (the cache lacks the bind password), a
  // card linked at the screen, a job released and printed.
  {
    portal.clearRequests();
    Server s(config, d.file("run2.log"));
    ASSERT_TRUE(waitUntil([&] { return s.logged("Tarnwey Print started"); }, 60s)) << s.text();
    ASSERT_TRUE(waitUntil([&] { return !portal.requests("config").empty(); }, 30s));
    EXPECT_EQ(portal.requests("config").at(0).headers.count("if-none-match"), 0u);

    auto login = api(base, "POST", "/api/login", R"({"method":"pin","username":"anna","secret":"1234","printer":"p1"})");
    ASSERT_TRUE(login.ok()) << login.error().message();
    ASSERT_EQ(login->status, 200) << login->body;
    std::string token = member(login->body, "token");
    auto link = api(base, "POST", "/api/link-card", R"({"card":"0042 1337"})", token);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->status, 200) << link->body;
    auto cards = portal.requests("card-link");
    ASSERT_EQ(cards.size(), 1u);
    std::string key = *hexDecode(kKeyHex);
    EXPECT_EQ(cards[0].body, R"({"card_hash":")" + hmacHex(key, "card", normCard("0042 1337")) +
                                 R"(","replace":false,"username":"anna"})");

    writeFile(d.file("doc.pdf"), makePdf(1));
    auto rc = runCommand({{"ipptool", "-t", "-T", "20", "-d", "owner=anna", "-d", "jobname=Report", "-f", d.file("doc.pdf"),
                           "ipp://127.0.0.1:" + std::to_string(*port) + "/ipp/print/office",
                           std::string(std::getenv("TP_SOURCE_DIR")) + "/tests/browser/print-held.test"},
                          {},
                          d.file("ipptool.log")},
                         60s);
    ASSERT_TRUE(rc.ok() && *rc == 0) << readFileOrEmpty(d.file("ipptool.log"));
    auto release = api(base, "POST", "/api/release", R"({"ids":[1],"printer":"p1"})", token);
    ASSERT_TRUE(release.ok());
    ASSERT_EQ(release->status, 200) << release->body;
    EXPECT_TRUE(waitUntil([&] { return pushed(portal, 1, "printed"); }, 90s, 200ms))
        << "no history row for the printed job\n"
        << s.text();
    s.child.stop();
  }

  // 3. The portal is gone: the server starts from its cache and serves.
  portal.stop();
  Server s(config, d.file("run3.log"));
  ASSERT_TRUE(waitUntil([&] { return s.logged("Tarnwey Print started"); }, 60s)) << s.text();
  auto site = api(base, "GET", "/api/site", "");
  ASSERT_TRUE(site.ok()) << site.error().message();
  EXPECT_EQ(member(site->body, "site"), "Portal site");
  EXPECT_TRUE(waitUntil([&] { return s.logged("Tarnwey Print: configuration not updated; working from the last one"); }, 30s));
  EXPECT_FALSE(s.logged(FakePortal::kToken)) << "the token is never logged";
  EXPECT_EQ(s.child.stop(), 0);
}

}  // namespace
}  // namespace tp::test
