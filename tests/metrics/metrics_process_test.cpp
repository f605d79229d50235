// The real server's /metrics and /healthz: counted IPP and HTTP requests,
// a text that promtool accepts, and neither route over HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using tp::test::TempDir;

namespace {

// curl's status code for url, the body in `body`.
int fetch(const TempDir& d, const std::string& url, std::string& body) {
  const std::string out = d.file("body"), code = d.file("code");
  // A request that fails may write no body, and the file of the previous call would then be taken
  // for its answer.
  std::remove(out.c_str());
  std::remove(code.c_str());
  // curl's -o sends the body to one file while the -w status goes to standard output, which the
  // shell redirects to the other. With -k, curl accepts a certificate it cannot verify.
  auto r = tp::test::runCommand(
      {.argv = {"sh", "-c", "curl -sk -o '" + out + "' -w '%{http_code}' '" + url + "' > '" + code + "'"},
       .env = {},
       .outputFile = ""},
      30s);
  body = tp::test::readFileOrEmpty(out);
  // -1 means the command itself gave no result. Without an HTTP answer curl writes 000, which
  // becomes 0, so neither case can pass for a real status.
  return r ? std::atoi(tp::test::readFileOrEmpty(code).c_str()) : -1;
}

TEST(MonitoringRoutes, CountTheServersWorkForLoopback) {
  if (std::string m = tp::test::missingProgram({"curl", "ipptool", "promtool"}); !m.empty())
    GTEST_SKIP() << m << " is not installed";
  TempDir d;
  // Both numbers are needed before the start, for the configuration and for the URLs.
  auto port = tp::test::freePort(), tlsPort = tp::test::freePort();
  ASSERT_TRUE(port && tlsPort);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  tp::test::writeFile(d.file("c.json"), R"({"site": "Test", "listen": "127.0.0.1:)" + std::to_string(*port) +
                                            R"(", "tls_listen": "127.0.0.1:)" + std::to_string(*tlsPort) +
                                            R"(", "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
      "queues": [{"name": "office"}]})");
  auto server = tp::test::ChildProcess::spawn(
      {.argv = {std::getenv("TP_BINARY"), "-config", d.file("c.json")}, .env = {}, .outputFile = d.file("log")});
  ASSERT_TRUE(server) << server.error().message();
  std::string body;
  // These polls are HTTP requests too, but the count of 1 expected below is for route ipp alone,
  // so their number does not matter.
  ASSERT_TRUE(tp::test::waitUntil([&] { return fetch(d, base + "/healthz", body) == 200; }, 30s))
      << body << tp::test::readFileOrEmpty(d.file("log"));
  EXPECT_EQ(body, "ok\n");

  auto ipp = tp::test::runCommand({.argv = {"ipptool", "-t", "ipp://127.0.0.1:" + std::to_string(*port) + "/ipp/print/office",
                                            "/usr/share/cups/ipptool/get-printer-attributes.test"},
                                   .env = {},
                                   .outputFile = d.file("ipptool")},
                                  30s);
  // ipptool's own checks of the answer are not this test's concern; that
  // the request was answered and counted is.
  ASSERT_TRUE(ipp) << ipp.error().message();

  ASSERT_EQ(fetch(d, base + "/metrics", body), 200);
  // The newlines at both ends make a whole line match, so a value of 1 cannot be found inside 10.
  // The printers line stops at the opening quote because the state of p1 is left open.
  for (const char* line : {
           "\ntarnwey_ipp_requests_total{operation=\"Get-Printer-Attributes\",status=\"successful\"} 1\n",
           "\ntarnwey_http_requests_total{route=\"ipp\",code=\"2xx\"} 1\n",
           "\ntarnwey_jobs{state=\"held\"} 0\n",
           "\ntarnwey_printers{state=\"",
       })
    EXPECT_NE(body.find(line), std::string::npos) << line << body;
  tp::test::writeFile(d.file("scraped"), body);
  auto check = tp::test::runCommand(
      {.argv = {"sh", "-c", "promtool check metrics < '" + d.file("scraped") + "'"}, .env = {}, .outputFile = d.file("promtool")},
      60s);
  // This checks that promtool ran at all; the next line checks its verdict, where exit status 0
  // means the text was accepted.
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, 0) << tp::test::readFileOrEmpty(d.file("promtool"));

  // Over HTTPS the routes do not exist.
  const std::string secure = "https://127.0.0.1:" + std::to_string(*tlsPort);
  // Waiting for the 404 allows for a TLS listener that is not ready yet: a failed connection gives
  // 0, not 404.
  ASSERT_TRUE(tp::test::waitUntil([&] { return fetch(d, secure + "/metrics", body) == 404; }, 20s)) << body;
  EXPECT_EQ(fetch(d, secure + "/healthz", body), 404);
  // The server also has to end with status 0 within 15 s of being stopped.
  EXPECT_EQ(server->stop(15s), 0);
}

}  // namespace
