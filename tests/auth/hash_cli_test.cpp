// The hash commands through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "auth/hashes.h"
#include "base/files.h"
#include "base/format.h"
#include "run_process.h"
#include "temp_dir.h"

namespace tp {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::TempDir;

// Starts the built program as a child process and checks its exit status, output and error text
// for the three hash commands. The path comes from the environment variable TP_BINARY, and without
// a built program the tests are skipped. Each run is given a configuration path in the test's
// temporary folder, so site.key is made and read there too. The member dir must stay declared
// before config, because config is initialised from it.
class HashCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TP_BINARY");
    struct stat st {};
    if (!bin || ::stat(bin, &st) != 0) GTEST_SKIP() << "TP_BINARY is not built";
    binary_ = bin;
  }
  ProcessResult run(std::vector<std::string> words) {
    std::vector<std::string> argv{binary_, "-config", config};
    argv.insert(argv.end(), words.begin(), words.end());
    return runProcess(argv);
  }

  TempDir dir;
  std::string config = dir.file("tarnwey-print.json");
  std::string binary_;
};

TEST_F(HashCli, PrintsHashesWithTheSiteKeyItMakes) {
  auto pin = run({"hash-pin", "1234"});
  ASSERT_EQ(pin.status, 0) << pin.err;
  // The file is read before loadSiteKey is called below, since that function makes a missing key
  // itself and would hide a command that had not.
  auto keyText = readFile(dir.file("site.key"));
  ASSERT_TRUE(keyText) << "site.key was not made";
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("site.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = loadSiteKey(dir.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(pin.out, hmacHex(*key, "pin", "1234") + "\n");
  EXPECT_EQ(pin.err, "");

  auto card = run({"hash-card", "04:A2:3B:1C"});
  EXPECT_EQ(card.status, 0) << card.err;
  EXPECT_EQ(card.out, hmacHex(*key, "card", "04a23b1c") + "\n");

  auto pw = run({"hash-password", "s3cret pw"});
  ASSERT_EQ(pw.status, 0) << pw.err;
  ASSERT_FALSE(pw.out.empty());
  EXPECT_EQ(pw.out.back(), '\n');
  // Two hashes of one password differ by their salt, so the output is verified, not compared; the
  // closing newline is cut off first.
  EXPECT_TRUE(checkPassword(pw.out.substr(0, pw.out.size() - 1), "s3cret pw")) << pw.out;
}

TEST_F(HashCli, ConfigurationHashKeyAndABrokenConfiguration) {
  const std::string portalHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // No file exists until a test writes one; the temporary stream closes at the end of the
  // statement, before the program starts.
  std::ofstream(config) << "{\"hash_key\": \"" << portalHex << "\"}";
  auto withKey = run({"hash-pin", "1234"});
  ASSERT_EQ(withKey.status, 0) << withKey.err;
  EXPECT_EQ(withKey.out, hmacHex(*hexDecode(portalHex), "pin", "1234") + "\n");

  std::ofstream(config, std::ios::trunc) << "{ broken";
  auto broken = run({"hash-pin", "1234"});
  ASSERT_EQ(broken.status, 0) << broken.err;
  // A configuration that cannot be parsed does not stop the command: it exits with 0 and uses the
  // site key.
  EXPECT_EQ(broken.out, hmacHex(*loadSiteKey(dir.path()), "pin", "1234") + "\n");
}

TEST_F(HashCli, FailuresGoToTheFatalPath) {
  for (const char* word : {"hash-pin", "hash-card", "hash-password"}) {
    auto r = run({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("tarnwey-print: usage: tarnwey-print ") + word + " <value>\n");
  }
  // Four hex digits are only two bytes, too short for a key, so the program exits with 1 and does
  // not make a new one.
  std::ofstream(dir.file("site.key")) << "0123\n";
  auto r = run({"hash-pin", "1234"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnwey-print: " + dir.file("site.key") + " is damaged\n");
}

}  // namespace
}  // namespace tp
