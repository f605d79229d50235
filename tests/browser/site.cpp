/*
 * Builds a running print site for each test, drives it with outside programs and reads the results
 * from disk. The printers and SNMP agents start first, because their addresses go into the
 * configuration that the server reads at its start. Documents then enter through ipptool, and node
 * scripts act on the site over HTTP. Job states and histories come from the server's spool folder
 * and not from its API, so they are polled until the expected state has been stored.
 */
#include "site.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "../api/wire_client.h"
#include "auth/hashes.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "store/job.h"
#include "store/journal.h"
#include "support/pdf.h"
#include "support/wait.h"

namespace tp::test {

namespace {

using namespace std::chrono_literals;

// The configuration carries this key as hex, and the PIN hashes are made with its decoded bytes.
// Both have to come from the same value, or no PIN sign-in would match.
const std::string kHashKey = "5f8a3c1e9d2b4706a1c3e5f7091b2d4f6a8c0e1f3b5d7092c4e6a8b0d2f4a6c8";

std::string sourceDir() {
  const char* s = std::getenv("TP_SOURCE_DIR");
  return s ? s : TP_SOURCE_FALLBACK;
}

std::string scriptsDir() { return sourceDir() + "/tests/browser"; }

// Keeps the last n bytes, so the first line shown may be cut in the middle.
std::string tail(const std::string& path, size_t n = 4000) {
  std::string all = readFileOrEmpty(path);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

}  // namespace

// Reads lobbyPageSeconds and phoneRelease, so a derived fixture has to set them before it calls
// this. A failed ASSERT leaves at once; GoogleTest then skips the test body but still calls
// TearDown.
void SiteTest::SetUp() {
  for (const char* p : {"node", "ippeveprinter", "ipptool", "snmpd", "dbus-daemon"}) {
    ASSERT_FALSE(findProgram(p).empty()) << p << " is not installed (scripts/install-deps.sh installs it)";
  }
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is not installed";
  ASSERT_TRUE(std::filesystem::exists(scriptsDir() + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/install-node-deps.sh";
  const char* binary = std::getenv("TP_BINARY");
  if (!binary) binary = TP_BINARY_FALLBACK;
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is not there: build tarnwey-print first";

  IppEveOptions lo;
  lo.name = "lobby";
  lo.pageSeconds = lobbyPageSeconds;
  auto l = IppEvePrinter::start(dir.file("lobby"), lo);
  ASSERT_TRUE(l.ok()) << l.error().message();
  lobby = std::move(l.value());
  IppEveOptions ao;
  ao.name = "annex";
  ao.pageSeconds = 0.05;
  auto a = IppEvePrinter::start(dir.file("annex"), ao);
  ASSERT_TRUE(a.ok()) << a.error().message();
  annex = std::move(a.value());
  auto ls = Snmpd::start(dir.file("snmp-lobby"), lobbyAddr.str());
  ASSERT_TRUE(ls.ok()) << ls.error().message();
  lobbySnmp = std::move(ls.value());
  auto as = Snmpd::start(dir.file("snmp-annex"), annexAddr.str());
  ASSERT_TRUE(as.ok()) << as.error().message();
  annexSnmp = std::move(as.value());

  auto free = freePort("127.0.0.1");
  ASSERT_TRUE(free.ok());
  // Has to be set before the configuration is formatted, since url() builds its address from this
  // member when phoneRelease is on.
  port = free.value();
  std::string key = hexDecode(kHashKey).value();
  // This is a fmt pattern: doubled braces come out as single JSON braces, and single ones hold
  // named arguments. A brace added to the JSON must be doubled too.
  std::string config = fmt::format(R"({{
  "site": "Screen test office",
  "listen": "127.0.0.1:{port}",
  "public_url": "{publicURL}",
  "spool_dir": "{spool}",
  "hold_hours": 12,
  "provider": "Acme IT",
  "tls_listen": "off",
  "hash_key": "{key}",
  "logins": {{"card": true, "pin": true, "password": true}},
  "printers": [
    {{"id": "lobby", "name": "Lobby copier", "location": "Ground floor", "uri": "{lobbyURI}",
      "snmp_host": "{lobbySNMP}", "colour": true, "alternates": ["annex"]}},
    {{"id": "annex", "name": "Annex printer", "location": "First floor", "uri": "{annexURI}",
      "snmp_host": "{annexSNMP}"}}
  ],
  "queues": [{{"name": "office", "mode": "hold"}}],
  "users": [
    {{"username": "anna", "name": "Anna Archer", "pin_hash": "{annaPIN}"}},
    {{"username": "bob", "name": "Bob Baker", "pin_hash": "{bobPIN}", "remaining_pages": 5}}
  ]
}}
)",
                                   fmt::arg("port", port), fmt::arg("spool", dir.file("spool")),
                                   fmt::arg("publicURL", phoneRelease ? url() : std::string()),
                                   fmt::arg("key", kHashKey), fmt::arg("lobbyURI", lobby->uri()),
                                   fmt::arg("lobbySNMP", lobbyAddr.str()), fmt::arg("annexURI", annex->uri()),
                                   fmt::arg("annexSNMP", annexAddr.str()),
                                   fmt::arg("annaPIN", hmacHex(key, "pin", "1234")),
                                   fmt::arg("bobPIN", hmacHex(key, "pin", "5678")));
  writeFile(dir.file("tarnwey-print.json"), config);
  ::chmod(dir.file("tarnwey-print.json").c_str(), 0600);

  auto s = ChildProcess::spawn({{binary, "-config", dir.file("tarnwey-print.json")}, {}, dir.file("server.log")});
  ASSERT_TRUE(s.ok()) << s.error().message();
  server = std::move(s.value());
  // A successful spawn only means that the process was started. The first 200 answer shows that
  // the configuration was accepted and the port is open; each try has its own 2 s limit within the
  // 20 s.
  bool up = waitUntil(
      [&] {
        auto r = sendRaw(port, buildRequest("GET", "/api/site", port, {}, ""), "127.0.0.1", 2s);
        return r && r->status == 200;
      },
      20s, 100ms);
  ASSERT_TRUE(up) << "the server does not answer GET /api/site; its log:\n" << tail(dir.file("server.log"));
}

void SiteTest::TearDown() {
  // Stopped before the log is read, so that lines written during shutdown can appear in the
  // failure output.
  server.stop();
  if (HasFailure()) {
    std::cerr << "server log:\n" << tail(dir.file("server.log"), 6000) << "\n";
  }
}

void SiteTest::print(const std::string& owner, const std::string& name, int pages, int times) {
  // The file name depends on owner and page count only, for example doc-anna-2.pdf. A second call
  // with the same pair overwrites the file, which does no harm because ipptool has finished by the
  // time this method returns.
  std::string pdf = dir.file(fmt::format("doc-{}-{}.pdf", owner, pages));
  writeFile(pdf, makePdf(pages, name));
  std::string queue = fmt::format("ipp://127.0.0.1:{}/ipp/print/office", port);
  std::vector<std::string> argv = {"ipptool", "-t", "-T", "20", "-d", "owner=" + owner, "-d", "jobname=" + name,
                                   "-f", pdf, queue};
  // ipptool runs each test file named on its command line in turn, so repeating the file three
  // times prints three documents of the same name.
  for (int i = 0; i < times; i++) argv.push_back(scriptsDir() + "/print-held.test");
  auto rc = runCommand({argv, {}, dir.file("ipptool.log")}, std::chrono::seconds(60));
  ASSERT_TRUE(rc.ok()) << rc.error().message();
  ASSERT_EQ(rc.value(), 0) << "ipptool could not print; its output:\n" << tail(dir.file("ipptool.log"));
  ASSERT_TRUE(waitState(name, "held", 10s)) << "the document is not held; state \"" << stateOf(name) << "\"";
}

// The environment is taken by value, so the two entries added here do not reach the caller's list.
void SiteTest::scenario(const std::string& script, std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("TP_URL", url());
  env.emplace_back("TP_SCREENS", TP_SCREENS_DIR);
  std::string log = dir.file(script + ".log");
  auto rc = runCommand({{"node", scriptsDir() + "/" + script}, env, log}, std::chrono::seconds(180));
  ASSERT_TRUE(rc.ok()) << script << ": " << rc.error().message() << "\n" << tail(log);
  EXPECT_EQ(rc.value(), 0) << script << " failed:\n" << tail(log);
}

namespace {

// The newest job of that name as the server stored it: the snapshot
// jobs.json with its journal replayed (the journal holds the changes made
// since the last snapshot).
std::optional<Job> findJob(const std::string& spool, const std::string& name) {
  auto loaded = journalJobFile(spool)->load();
  // A store that cannot be loaded looks the same as a missing job. Callers that poll simply try
  // again.
  if (!loaded) return std::nullopt;
  std::optional<Job> found;
  for (auto& [id, j] : loaded->jobs) {
    // There is no early exit: a later match replaces an earlier one, so the result is the newest
    // job only as long as the jobs are walked from oldest to newest.
    if (j.name == name) found = j;
  }
  return found;
}

}  // namespace

std::string SiteTest::stateOf(const std::string& name) {
  auto j = findJob(dir.file("spool"), name);
  return j ? j->state : "";
}

std::vector<std::string> SiteTest::historyOf(const std::string& name) {
  std::vector<std::string> out;
  auto j = findJob(dir.file("spool"), name);
  if (!j) return out;
  for (const auto& e : j->history) out.push_back(e.what);
  return out;
}

bool SiteTest::waitState(const std::string& name, const std::string& state, std::chrono::seconds limit) {
  // Loads the whole store afresh on each try, because the server changes it from another process.
  return waitUntil([&] { return stateOf(name) == state; }, limit, 100ms);
}

size_t SiteTest::received(const IppEvePrinter& p) {
  size_t n = 0;
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives an end iterator, so the count is 0
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(p.outDir(), ec)) {
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (e.path().filename().string().rfind("job-", 0) == 0) ++n;
  }
  return n;
}

}  // namespace tp::test
