// The configuration pull: conditional requests, merging with the local
// settings, the cache file, the swap, and configurations that must change
// nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::SyncSite;

// Follows a configuration from the portal into the running server and its cache file. A pull sends
// the stored ETag, merges a new configuration with the local settings, swaps it into the server,
// writes the cache without the directory password and remembers the new ETag. The merge is also
// tested by itself through mergeRemote, with encodeConfig and parseConfig showing that the cache
// reads back the same. The remaining tests check that a failed pull leaves configuration, cache
// and ETag as they were, and that the loop stops promptly in mid-request.
TEST(Pull, AppliesCachesAndAsksConditionally) {
  SyncSite site;
  test::LogCapture log;
  // The odd spelling Bind_Password is deliberate: the password must be found without regard to
  // case, and the cache must keep the member as spelled, with an empty value.
  site.portal.setConfig(test::siteJson(
      R"(, "directory": {"kind": "ldap", "url": "ldap://127.0.0.1", "Bind_Password": "s3cret", "base_dn": "dc=x"})"));
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());

  // Kept for the pointer comparisons further down: the same pointer means nothing was swapped in,
  // a different one means a configuration was applied, even if its content is equal.
  ConfigPtr c = site.srv->cfg();
  EXPECT_EQ(c->site, "Portal site");
  EXPECT_EQ(c->listen, "127.0.0.1:8631") << "local settings win";
  EXPECT_NE(c->directoryJSON->find("s3cret"), std::string::npos) << "the running configuration keeps the password";
  EXPECT_TRUE(log.has("level=INFO msg=\"Tarnwey Print configuration updated\" printers=1 queues=1 users=1"));

  std::string cache = test::readFileOrEmpty(site.configPath);
  EXPECT_EQ(test::fileMode(site.configPath), 0600u);
  EXPECT_EQ(cache.find("s3cret"), std::string::npos) << cache;
  EXPECT_NE(cache.find("\"Bind_Password\": \"\""), std::string::npos) << cache;
  auto cached = loadConfig(site.configPath, {});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->listen, "127.0.0.1:8631");
  // The cache must read back as lacking its password, because a server started from it then needs
  // a full pull to get the password again. The running configuration still has it.
  EXPECT_TRUE(directoryLacksPassword(*cached));
  EXPECT_FALSE(directoryLacksPassword(*c));
  EXPECT_EQ(site.syncer->state().etag, site.portal.etag());

  // Unchanged: 304, nothing applied, the state saved.
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  auto reqs = site.portal.requests("config");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.count("if-none-match"), 0u);
  // The second request carries the tag stored by the first pull, which is what lets the portal
  // answer 304.
  EXPECT_EQ(reqs[1].headers["if-none-match"], site.portal.etag());
  EXPECT_EQ(site.srv->cfg(), c);
  auto saved = decodeState(test::readFileOrEmpty(site.dir.file("portal-state.json")));
  ASSERT_TRUE(saved.ok());
  // The file must match the state in memory, or a restart would go on from a different ETag.
  EXPECT_EQ(*saved, site.syncer->state());

  // forceFullPull: no If-None-Match, the whole configuration again.
  site.syncer->forceFullPull();
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  EXPECT_EQ(site.portal.requests("config").back().headers.count("if-none-match"), 0u);
  // The content has not changed, so only a new object shows that the full answer was applied
  // again.
  EXPECT_NE(site.srv->cfg(), c);

  // A 200 without an ETag empties the stored one: the next pull is unconditional.
  site.portal.omitEtag(true);
  // The content has to change here: the pull still sends the old tag, and an unchanged
  // configuration would get a 304 instead of a 200 without an ETag.
  site.portal.setConfig(test::siteJson(R"(, "hold_hours": 5)"));
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  EXPECT_EQ(site.srv->cfg()->holdHours, 5);
  EXPECT_EQ(site.syncer->state().etag, "");
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  EXPECT_EQ(site.portal.requests("config").back().headers.count("if-none-match"), 0u);
}

// Every setting that belongs to this computer keeps the local file's value
// whatever the portal sends, in the merged configuration and in the cache
// written from it: where it listens and is reached, its spool and the
// spool's quota, its scan receiver, who may read its metrics, how many
// connections one address may hold, whether its queues announce themselves
// (dns_sd), and a network search turned off here.
TEST(Pull, SettingsOfThisComputerStayLocal) {
  // These turn numbers, switches and lists into text, so that one table can compare settings of
  // different types.
  auto text = [](const auto& v) { return fmt::format("{}", v); };
  auto list = [](const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); };
  // One setting with two different values, and a function that reads it from a configuration.
  // spool_encryption and dns_sd appear both ways round, because in one direction the local value
  // could equal the default and hide a setting that was lost. network_search has only the off row,
  // since a local true does not override the portal.
  struct Row {
    const char* local;   // a member of the local file
    const char* portal;  // the same setting as the portal sends it
    std::function<std::string(const Config&)> value;
  } rows[] = {
      {R"("listen": "127.0.0.1:8631")", R"("listen": "10.9.9.9:1")", [&](const Config& c) { return c.listen; }},
      {R"("public_url": "https://print.here.example")", R"("public_url": "https://print.portal.example")",
       [&](const Config& c) { return c.publicURL; }},
      {R"("spool_dir": "/var/spool/here")", R"("spool_dir": "/var/spool/portal")",
       [&](const Config& c) { return c.spoolDir; }},
      {R"("spool_quota_mb": 2048)", R"("spool_quota_mb": 1)", [&](const Config& c) { return text(c.spoolQuotaMb); }},
      {R"("spool_share_percent": 40)", R"("spool_share_percent": 100)",
       [&](const Config& c) { return text(c.spoolSharePercent); }},
      {R"("spool_encryption": false)", R"("spool_encryption": true)",
       [&](const Config& c) { return std::string(c.spoolEncryption ? "on" : "off"); }},
      {R"("spool_encryption": true)", R"("spool_encryption": false)",
       [&](const Config& c) { return std::string(c.spoolEncryption ? "on" : "off"); }},
      {R"("scan": {"smtp_listen": "127.0.0.1:2525"})", R"("scan": {"smtp_listen": ":25"})",
       [&](const Config& c) { return c.scan.smtpListen; }},
      {R"("scan": {"allowed_from": ["192.0.2.10", "192.0.2.11"]})", R"("scan": {"allowed_from": ["198.51.100.1"]})",
       [&](const Config& c) { return list(c.scan.allowedFrom); }},
      {R"("scan": {"max_mb": 20})", R"("scan": {"max_mb": 900})", [&](const Config& c) { return text(c.scan.maxMB); }},
      {R"("tls_listen": "off")", R"("tls_listen": ":8632")", [&](const Config& c) { return c.tlsListen; }},
      {R"("metrics_allow": ["192.0.2.7"])", R"("metrics_allow": ["198.51.100.1"])",
       [&](const Config& c) { return list(c.metricsAllow); }},
      {R"("network_search": false)", R"("network_search": true)", [&](const Config& c) { return text(c.networkSearch); }},
      {R"("dns_sd": false)", R"("dns_sd": true)", [&](const Config& c) { return text(c.dnsSd); }},
      {R"("dns_sd": true)", R"("dns_sd": false)", [&](const Config& c) { return text(c.dnsSd); }},
      {R"("max_connections_per_address": 8)", R"("max_connections_per_address": 500)",
       [&](const Config& c) { return text(c.maxConnectionsPerAddress); }},
  };
  const std::string path = "/tmp/x.json";
  // Builds a minimal configuration around one member. hash_key has to be there, as a configuration
  // without it is refused.
  auto site = [](const char* member) {
    return fmt::format(R"({{"hash_key": "{}", {}}})", test::kHashKey, member);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.local);
    auto local = parseConfig(site(r.local), path);
    ASSERT_TRUE(local.ok()) << local.error().message();
    // Normalised before the merge, so that the values compared below are in their final form.
    ASSERT_TRUE(local->normalise().ok());
    auto alone = mergeRemote(site(r.portal), nullptr, path, {});
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    ASSERT_NE(r.value(*alone), r.value(*local)) << "the portal's value must differ, or the row proves nothing";

    auto merged = mergeRemote(site(r.portal), &*local, path, {});
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    EXPECT_EQ(r.value(*merged), r.value(*local));
    // The round trip catches a setting that the merge keeps but encodeConfig leaves out: it would
    // read back as the default, and the local value would be gone after a restart.
    auto cached = parseConfig(encodeConfig(*merged), path);
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    ASSERT_TRUE(cached->normalise().ok());
    EXPECT_EQ(r.value(*cached), r.value(*local)) << encodeConfig(*merged);
  }
}

// The network search is off when either side turns it off, and the cache
// written from the merge keeps it off.
TEST(Pull, NetworkSearchOffOnEitherSideStaysOff) {
  // want is the logical AND of both sides, and a portal that does not mention the search counts as
  // on. With true sent and false held locally, the result is false.
  struct Case {
    const char* remote;  // extra JSON of the portal's configuration
    bool local;
    bool want;
  } cases[] = {
      {"", true, true},
      {R"(, "network_search": true)", true, true},
      {R"(, "network_search": false)", true, false},
      {"", false, false},
      {R"(, "network_search": true)", false, false},
  };
  for (const Case& c : cases) {
    Config local;
    local.networkSearch = c.local;
    auto merged = mergeRemote(test::siteJson(c.remote), &local, "/tmp/x.json", {});
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    EXPECT_EQ(merged->networkSearch, c.want) << c.remote << " local " << c.local;
    std::string cached = encodeConfig(*merged);
    // The cache must say false exactly when the search is off. Both sides of the comparison are
    // booleans, so one line covers the cases with and without the member.
    EXPECT_EQ(cached.find("\"network_search\": false") != std::string::npos, !c.want) << cached;
    auto reread = parseConfig(cached, "/tmp/x.json");
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->networkSearch, c.want);
  }
}

// Puts a good configuration in place, then runs one pass for each kind of bad answer and checks
// that nothing moved. It calls tick rather than pull because the warning in the log is part of
// what is tested.
TEST(Pull, BadConfigurationsChangeNothing) {
  SyncSite site;
  site.portal.setConfig(test::siteJson());
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  // The three things a failed pull must not touch, taken after a good one: the running
  // configuration, the cache file and the ETag.
  ConfigPtr good = site.srv->cfg();
  std::string cache = test::readFileOrEmpty(site.configPath);
  std::string etag = site.syncer->state().etag;

  using F = FakePortal::Fault;
  // The cases fail at different stages: the request itself, reading the JSON, the check for
  // hash_key, and normalise, which refuses a queue name containing a slash. Refused content, an
  // unreachable portal and a withdrawn token each have a message of their own.
  struct Case {
    std::string name;
    std::string config;  // set as the portal's configuration, when no fault
    F fault;
    std::string err;     // the start of the error
  } cases[] = {
      {"no hash_key", R"({"site": "x"})", F::None,
       "the configuration from Tarnwey Print was not used: hash_key is missing"},
      {"fails normalise", test::siteJson(R"(, "queues": [{"name": "a/b"}])"), F::None,
       "the configuration from Tarnwey Print was not used: queue 1 needs a name without / ? #"},
      {"wrong type", R"({"hash_key": 5})", F::None, "the configuration from Tarnwey Print was not used: config "},
      {"not JSON", "", F::Malformed, "the configuration from Tarnwey Print was not used: config "},
      {"32 MiB of garbage", "", F::Oversized, "the configuration from Tarnwey Print was not used: config "},
      {"offline", "", F::ServerError, "the portal could not be reached: 503 Service Unavailable"},
      {"token withdrawn", "", F::Unauthorized,
       "Tarnwey Print does not accept this server any more (token withdrawn); pair it again"},
  };
  for (const auto& c : cases) {
    site.portal.clearFaults();
    // Each configuration differs from the one already pulled, so the portal sends it in full
    // instead of answering 304.
    if (c.fault == F::None) site.portal.setConfig(c.config);
    site.portal.setFault("config", c.fault);
    // A new capture for each case, so that a warning from an earlier case cannot satisfy the
    // check.
    test::LogCapture log;
    site.syncer->tick(site.ctx());
    EXPECT_EQ(site.srv->cfg(), good) << c.name;
    EXPECT_EQ(test::readFileOrEmpty(site.configPath), cache) << c.name;
    // If the ETag of a refused configuration were kept, the next pull would get a 304 and look up
    // to date although nothing had been applied.
    EXPECT_EQ(site.syncer->state().etag, etag) << c.name;
    // The closing quote of err is left out, so the expected text only has to match the start of
    // the error.
    EXPECT_TRUE(log.has("level=WARN msg=\"Tarnwey Print: configuration not updated; working from the last one\" err=\"" +
                        c.err))
        << c.name << "\n"
        << (log.lines().empty() ? "" : log.lines()[0]);
  }
}

TEST(Pull, LoopEndsSoonAfterTheStopSignal) {
  SyncSite site;
  // The answer takes 20 seconds and the request limit below is 30, so neither can end the request
  // within the 3 seconds allowed at the end; only cancelling it can.
  site.portal.setFault("config", FakePortal::Fault::Slow);
  site.portal.setSlowFor(std::chrono::seconds(20));
  Syncer::Options o = site.options();
  o.requestLimit = std::chrono::seconds(30);
  // A second syncer on the same server, because the longer request limit has to be given when it
  // is constructed.
  Syncer syncer(*site.srv, site.configPath, o);
  std::stop_source stop;
  std::jthread loop([&] { syncer.Run(stop.get_token()); });
  // The stop must arrive while a request is under way. Without this wait the loop might be stopped
  // before it had sent anything, and the cancelling would go untested.
  ASSERT_TRUE(test::waitUntil([&] { return !site.portal.requests("config").empty(); }, std::chrono::seconds(10)));
  // Taken just before the stop signal, so the time measured covers only the cancelling and the end
  // of the loop.
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "a request under way is cancelled";
}

}  // namespace
}  // namespace tp
