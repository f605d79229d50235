// The real binary against ipptool's own conformance suites (ipp-1.1,
// ipp-2.0, ipp-everywhere), run as the project's script runs them for
// anyone (scripts/ipptool-suites.sh, ipptool -tI on a PDF queue): every
// suite runs to its end, and the only failures are the known ones, each
// with its reason (a leniency of the answer rules, the default Get-Jobs
// answer, a held job that never completes, what the queue does not offer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ipptool_known.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tp;
using namespace tp::test;

namespace {

// The outcomes the script printed: "PASS|FAIL|SKIP suite: test", and each
// suite's closing "suite: N passed, ..." line.
struct ScriptRun {
  std::map<std::string, std::map<std::string, std::string>> outcomes;  // suite -> test -> outcome
  std::vector<std::string> summaries;
};

ScriptRun parse(const std::string& output) {
  ScriptRun run;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(".test: ");
    if (colon == std::string::npos) continue;
    if (line.starts_with("PASS ") || line.starts_with("FAIL ") || line.starts_with("SKIP ")) {
      // A name may stand for more than one test: one failure is its outcome.
      std::string& outcome = run.outcomes[line.substr(5, colon)][line.substr(colon + 7)];  // "x.test" from 5
      if (outcome != "FAIL") outcome = line.substr(0, 4);
    } else if (line.find(" passed, ") != std::string::npos) {
      run.summaries.push_back(line);
    }
  }
  return run;
}

// The name of the last test of a suite file: NAME "...".
std::string lastTestName(const std::string& suite) {
  const size_t at = suite.rfind("NAME \"");
  if (at == std::string::npos) return {};
  const size_t start = at + 6;
  return suite.substr(start, suite.find('"', start) - start);
}

}  // namespace

TEST(IpptoolSuites, OnlyKnownCasesFail) {
  if (std::string m = missingProgram({"ipptool", "gs", "timeout"}); !m.empty()) GTEST_SKIP() << m << " is not installed";
  ASSERT_TRUE(std::getenv("TP_BINARY"));
  ASSERT_TRUE(std::getenv("TP_SOURCE_DIR"));
  TempDir dir("ipptool-suites");
  auto port = freePort();
  ASSERT_TRUE(port.ok());
  std::ofstream(dir.file("c.json")) << R"({"site": "Test", "listen": "127.0.0.1:)" << *port
                                    << R"(", "tls_listen": "off",
    "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print", "formats": ["application/pdf"]}],
    "queues": [{"name": "office"}]})";
  auto server = ChildProcess::spawn(
      {.argv = {std::getenv("TP_BINARY"), "-config", dir.file("c.json")}, .env = {}, .outputFile = dir.file("log")});
  ASSERT_TRUE(server.ok()) << server.error().message();
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    std::this_thread::sleep_for(100ms);
    up = LoopbackClient("127.0.0.1:" + std::to_string(*port), 1).connected();
  }
  ASSERT_TRUE(up) << readFileOrEmpty(dir.file("log"));

  const std::string uri = "ipp://127.0.0.1:" + std::to_string(*port) + "/ipp/print/office";
  auto rc = runCommand({.argv = {"sh", std::string(std::getenv("TP_SOURCE_DIR")) + "/scripts/ipptool-suites.sh", "-I",
                                 "-s", "60", "-o", dir.file("suites"), uri},
                        .env = {},
                        .outputFile = dir.file("out")},
                       200s);
  ASSERT_TRUE(rc.ok()) << rc.error().message();
  const std::string output = readFileOrEmpty(dir.file("out"));
  ScriptRun run = parse(output);

  // Each suite ran to its end (ipptool gives up on a file it cannot run).
  ASSERT_EQ(run.summaries.size(), 3u) << output;
  for (const char* suite : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"}) {
    const std::string last = lastTestName(readFileOrEmpty(dir.file(std::string("suites/") + suite)));
    EXPECT_TRUE(run.outcomes[suite].count(last)) << suite << " stopped before " << last << "; see "
                                                 << dir.file("suites");
  }
  const auto& known = ipptoolKnownFailures();
  for (const auto& [suite, tests] : run.outcomes) {
    for (const auto& [name, outcome] : tests) {
      if (outcome == "FAIL") {
        EXPECT_TRUE(known.count(name)) << suite << ": " << name << " fails; see " << dir.file("suites");
      }
    }
    for (const auto& name : ipptoolMended()) {
      auto it = tests.find(name);
      if (it != tests.end()) {
        EXPECT_EQ(it->second, "PASS") << suite << ": " << name;
      }
    }
  }
  for (const auto& s : run.summaries) RecordProperty(s.substr(0, s.find(':')), s.substr(s.find(':') + 2));
  // The printer description test that the queue used to fail ran.
  EXPECT_EQ(run.outcomes["ipp-everywhere.test"]["PWG 5100.12 section 6.2 - Required Printer Description Attributes"],
            "PASS");
  EXPECT_EQ(server->stop(15s), 0) << "a clean stop";
}
