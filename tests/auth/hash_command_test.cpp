// The hash commands, called in-process.
#include "auth/hash_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auth/hashes.h"
#include "base/files.h"
#include "base/format.h"
#include "temp_dir.h"

namespace tp {
namespace {

using testing::TempDir;

// Calls hashCommand directly and compares its result with hashes computed in the test. The command
// takes its key from hash_key in the configuration when that loads, and otherwise from site.key in
// the same folder, which it makes if missing. PIN and card hashes are repeatable and are compared
// as text; password hashes are salted and go through checkPassword.
const std::string kPortalKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(HashCommand, UsesTheSiteKeyMadeWhenMissing) {
  TempDir dir;
  const std::string config = dir.file("tarnwey-print.json");  // not there: ignored
  auto pin = hashCommand({"hash-pin", "1234"}, config, {});
  ASSERT_TRUE(pin) << pin.error().message();
  auto key = loadSiteKey(dir.path());  // made by the command
  ASSERT_TRUE(key);
  EXPECT_EQ(*pin, hmacHex(*key, "pin", "1234"));
  // The card is normalised before hashing: separators go and letters become lower case, so the
  // expected value uses "04a23b1c".
  EXPECT_EQ(*hashCommand({"hash-card", "04:A2:3B:1C"}, config, {}), hmacHex(*key, "card", "04a23b1c"));
  auto pw = hashCommand({"hash-password", "s3cret"}, config, {});
  ASSERT_TRUE(pw);
  EXPECT_TRUE(checkPassword(*pw, "s3cret"));
}

TEST(HashCommand, ADashReadsTheValueFromStandardInput) {
  TempDir dir;
  const std::string config = dir.file("tarnwey-print.json");
  // Makes the site key first, so that the table below can compute its expected hashes with the key
  // the command will then find.
  auto key = loadSiteKey(dir.path());
  ASSERT_TRUE(key);
  struct Case {
    const char* command;
    const char* input;
    std::string want;
  } cases[] = {
      {"hash-pin", "1234\n", hmacHex(*key, "pin", "1234")},
      {"hash-pin", "1234\r\nextra\n", hmacHex(*key, "pin", "1234")},
      {"hash-card", "04:A2:3B:1C", hmacHex(*key, "card", "04a23b1c")},
  };
  // The rows show that one line is read, that "\r\n" is stripped with it, and that input ending
  // without a newline is accepted.
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = hashCommand({c.command, "-"}, config, {}, in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.command << " " << c.input;
  }
  // The space inside the password has to survive; just the line ending is removed.
  std::istringstream pw("s3cret pass\n");
  auto hashed = hashCommand({"hash-password", "-"}, config, {}, pw);
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(checkPassword(*hashed, "s3cret pass"));
  std::istringstream empty("");
  EXPECT_EQ(hashCommand({"hash-pin", "-"}, config, {}, empty).error().message(), "no value on standard input");
}

TEST(HashCommand, ConfigurationHashKeyTakesOverAndABrokenOneIsIgnored) {
  TempDir dir;
  const std::string config = dir.file("tarnwey-print.json");
  auto siteKey = loadSiteKey(dir.path());
  ASSERT_TRUE(siteKey);
  const std::string portalKey = *hexDecode(kPortalKeyHex);

  // Each row pairs a configuration text with the key that must be used. In the first, the blank
  // and newline around the hex digits are trimmed; the third cuts the key to 62 digits, or 31
  // bytes.
  struct Case {
    std::string file;
    std::string key;
  } cases[] = {
      {"{\"hash_key\": \" " + kPortalKeyHex + "\\n\"}", portalKey},
      {"{}", *siteKey},
      {"{\"hash_key\": \"" + kPortalKeyHex.substr(2) + "\"}", *siteKey},  // too short: fails to load
      {"{\"hash_key\": ", *siteKey},                                     // not JSON
  };
  for (const auto& c : cases) {
    // Truncating matters because every round rewrites the same file, and a shorter text must not
    // keep the tail of a longer one.
    std::ofstream(config, std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(*hashCommand({"hash-pin", "1234"}, config, {}), hmacHex(c.key, "pin", "1234")) << c.file;
    EXPECT_EQ(*hashCommand({"hash-card", "AB CD"}, config, {}), hmacHex(c.key, "card", "abcd")) << c.file;
  }
}

TEST(HashCommand, Errors) {
  TempDir dir;
  const std::string config = dir.file("tarnwey-print.json");
  for (const char* word : {"hash-pin", "hash-card", "hash-password"}) {
    auto r = hashCommand({word}, config, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("usage: tarnwey-print ") + word + " <value>");
  }
  // A damaged key file is reported as an error; the command does not fall back to a fresh key.
  std::ofstream(dir.file("site.key")) << "not hex\n";
  auto r = hashCommand({"hash-pin", "1"}, config, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir.file("site.key") + " is damaged");
}

}  // namespace
}  // namespace tp
