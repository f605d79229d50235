// The `pair` command: its words in any order, its errors and the first
// fetch, against the fake portal.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "config/config.h"
#include "setup/setup.h"
#include "support/fake_portal.h"
#include "support/temp_dir.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::TempDir;

// Runs pairCommand with its output captured.
struct PairRun {
  Status status;
  std::string out;
};
// Gives the command a temporary file as its output stream and reads it back once the command has
// returned. The status is kept beside the text, so a test can check both what was reported and
// what was printed.
PairRun runPair(const std::vector<std::string>& words, const std::string& configPath) {
  std::FILE* f = std::tmpfile();
  // The command runs while r is being built; out starts empty and is filled by the loop below.
  PairRun r{pairCommand(words, configPath, f, {}), ""};
  // Goes back to the start; C also requires a repositioning between writing to a stream and
  // reading from it.
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // A file from tmpfile is removed when it is closed.
  std::fclose(f);
  return r;
}

TEST(PairCommand, WordsInAnyOrderAndFirstFetch) {
  FakePortal portal;
  portal.setConfig(test::siteJson());
  const std::string done =
      "Paired with Tarnwey Print (site site-7).\n"
      "Configuration received: 1 printers, 1 queues, 1 people.\n"
      "Restart the service to use it: tarnwey-print restart (a running server also picks it up within a minute).\n";
  // The code may stand before or after the flag, and the flag's value may follow as its own word
  // or after an equals sign.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"CODE", "-portal", portal.url()}, {"-portal", portal.url(), "CODE"}, {"-portal=" + portal.url(), "CODE"}}) {
    // A new directory for each row, so no row starts from a configuration the one before it
    // fetched.
    TempDir d;
    // A local configuration keeps its own listen address.
    test::writeFile(d.file("c.json"), std::string(R"({"listen": "127.0.0.1:7000", "hash_key": ")") + test::kHashKey + "\"}");
    PairRun r = runPair(words, d.file("c.json"));
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(r.out, done);
    auto c = loadConfig(d.file("c.json"), {});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->site, "Portal site");
    EXPECT_EQ(c->listen, "127.0.0.1:7000");
    // Only the owner may read or write the file, which holds the hash key.
    EXPECT_EQ(test::fileMode(d.file("c.json")), 0600u);
  }
  // A first fetch has no earlier copy to compare with, so the request must not be conditional.
  EXPECT_EQ(portal.requests("config").back().headers.count("if-none-match"), 0u);

  // Shared by the error rows and the last case; it starts without a configuration file.
  TempDir d;
  struct Case {
    std::vector<std::string> words;
    // Parsing goes on past the flag, so a second code is noticed on either side of it. A short
    // form such as -p is not accepted for -portal.
    std::string err;
  } errors[] = {
      {{"A", "B"}, "unexpected \"B\""},
      {{"A", "-portal", portal.url(), "B"}, "unexpected \"B\""},
      {{}, "usage: tarnwey-print pair <CODE> [-portal https://portal.tarnwey.example]"},
      {{"-portal", portal.url()}, "usage: tarnwey-print pair <CODE> [-portal https://portal.tarnwey.example]"},
      {{"A", "-portal"}, "flag needs an argument: -portal"},
      {{"A", "-p", "x"}, "flag provided but not defined: -p"},
  };
  for (const auto& c : errors) {
    PairRun r = runPair(c.words, d.file("c.json"));
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), c.err);
  }

  // A configuration the portal cannot give yet: pairing still succeeds.
  portal.setFault("config", FakePortal::Fault::ServerError);
  PairRun r = runPair({"CODE", "-portal", portal.url()}, d.file("c.json"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_NE(r.out.find("The configuration will be fetched when the service starts: the portal could not be "
                       "reached: 503 Service Unavailable\n"),
            std::string::npos)
      << r.out;
  // The failed fetch leaves no configuration text behind.
  EXPECT_EQ(test::readFileOrEmpty(d.file("c.json")), "");
}

}  // namespace
}  // namespace tp
