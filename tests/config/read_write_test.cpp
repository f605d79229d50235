/*
 * Checks both directions between JSON text and Config: what parseConfig accepts, how loadConfig
 * reports trouble with a file, and the exact bytes that encodeConfig and saveConfig produce. Tests
 * that call parseConfig see raw values without defaults, whereas loadConfig also normalises. Files
 * are written into a TempDir that lives as long as its test. The fixture test joins the two
 * directions, so a change in field order or layout shows up there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "config/config.h"

using namespace tp;

namespace {

// A scratch folder removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tp-config-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer itself, so pattern holds the real name afterwards.
    // On failure path_ stays empty, which tests can check and the destructor relies on.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string fixturePath() { return std::string(TP_CONFIG_TEST_DIR) + "/site.json"; }

}  // namespace

TEST(ReadConfig, LetterCaseUnknownMembersAndNulls) {
  auto c = parseConfig(R"({
    "SITE": "Harbour", "Hold_Hours": 3, "listen": null, "unknown": {"deep": [1, 2]},
    "printers": [{"ID": "p1", "URI": "ipp://h/", "Release_Station": false, "release_access": null, "colour": null}],
    "users": [{"UserName": "anna", "remaining_pages": null, "colour_allowed": true, "aliases": ["x", null]}, null],
    "scan": {"MAX_MB": 7, "relay": null, "Cloud": [{"ID": "d1", "Kind": "dropbox"}]},
    "logins": {"PIN": true},
    "directory": null,
    "Discover_Now": 5
  })",
                       "/etc/tp/site.json");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->path, "/etc/tp/site.json");
  EXPECT_EQ(c->site, "Harbour");
  EXPECT_EQ(c->holdHours, 3);
  // A null counts as not given, and the default ":8631" is missing because normalise has not run.
  EXPECT_EQ(c->listen, "");
  ASSERT_EQ(c->printers.size(), 1u);
  EXPECT_EQ(c->printers[0].id, "p1");
  EXPECT_EQ(c->printers[0].uri, "ipp://h/");
  EXPECT_EQ(c->printers[0].releaseStation, false);
  EXPECT_FALSE(c->printers[0].releaseAccess);
  EXPECT_FALSE(c->printers[0].colour);
  ASSERT_EQ(c->users.size(), 2u);  // a null element is an empty record
  EXPECT_EQ(c->users[0].username, "anna");
  EXPECT_FALSE(c->users[0].remainingPages);
  EXPECT_EQ(c->users[0].colourAllowed, true);
  // The null keeps its place in the list as an empty string.
  EXPECT_EQ(c->users[0].aliases, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(c->users[1].username, "");
  EXPECT_EQ(c->scan.maxMB, 7);
  EXPECT_FALSE(c->scan.relay);
  // The JSON member behind destinations is called "cloud".
  ASSERT_EQ(c->scan.destinations.size(), 1u);
  EXPECT_EQ(c->scan.destinations[0].kind, "dropbox");
  EXPECT_TRUE(c->logins.pin);
  EXPECT_FALSE(c->directoryJSON);
  EXPECT_EQ(c->discoverNow, 5);
}

TEST(ReadConfig, DirectoryKeptAsCompactText) {
  auto c = parseConfig(R"({"directory": {"Kind": "ldap", "url": "ldap://h",
                             "nested": {"a": [1, true, null, "<x>"]}}})",
                       "c.json");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->directoryJSON);
  EXPECT_EQ(*c->directoryJSON,
            R"({"Kind":"ldap","url":"ldap://h","nested":{"a":[1,true,null,"\u003cx\u003e"]}})");
}

TEST(ReadConfig, BadJSONAndWrongTypes) {
  // Broken or trailing text comes first, then a top level that is no object, then members of the
  // wrong type. 4294967296 is 2 to the power 32 and would become 0 if cut to 32 bits. 1e3 is a
  // whole number, but is refused in this notation.
  const char* cases[] = {
      "{",
      R"({"site": "a"} x)",
      "[]",
      R"("text")",
      R"({"listen": 8631})",
      R"({"hold_hours": "12"})",
      R"({"hold_hours": 1.5})",
      R"({"hold_hours": 4294967296})",
      R"({"printers": {}})",
      R"({"printers": [1]})",
      R"({"printers": [{"colour": "yes"}]})",
      R"({"printers": [{"formats": "application/pdf"}]})",
      R"({"printers": [{"formats": [1]}]})",
      R"({"printers": [{"release_access": {"groups": "staff"}}]})",
      R"({"users": [{"remaining_pages": "10"}]})",
      R"({"users": [{"colour_allowed": 1}]})",
      R"({"scan": []})",
      R"({"scan": {"relay": {"port": "25"}}})",
      R"({"logins": true})",
      R"({"directory": "ldap://h"})",
      R"({"discover_now": 1e3})",
  };
  for (const char* json : cases) {
    auto c = parseConfig(json, "/etc/tp/site.json");
    ASSERT_FALSE(c) << json;
    // rfind from position 0 is a test for the beginning of the text, which leaves the rest of the
    // message open.
    EXPECT_EQ(c.error().message().rfind("config /etc/tp/site.json: ", 0), 0u) << c.error().message();
    EXPECT_TRUE(c.error().is(ErrorKind::Invalid)) << json;
  }
}

TEST(LoadConfig, ReadErrorsStayRecognisable) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.file("missing.json");
  auto c = loadConfig(missing, {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrorKind::NotFound));
  // A read error passes through unchanged, without the "config <path>: " prefix that a parse error
  // gets below.
  EXPECT_EQ(c.error().message(), readFile(missing).error().message());

  // A normalise error comes back without context.
  ASSERT_TRUE(writeFileAtomic(dir.file("bad.json"), R"({"printers":[{}]})", 0600));
  c = loadConfig(dir.file("bad.json"), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "printer 1 has no id");

  ASSERT_TRUE(writeFileAtomic(dir.file("broken.json"), "{\"site\":", 0600));
  c = loadConfig(dir.file("broken.json"), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("config " + dir.file("broken.json") + ": ", 0), 0u);
}

TEST(LoadConfig, SetsPathAndNormalises) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir.file("site.json"), "{}", 0600));
  auto c = loadConfig(dir.file("site.json"), {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->path, dir.file("site.json"));
  EXPECT_EQ(c->spoolDir, dir.file("spool"));
  EXPECT_EQ(c->listen, ":8631");
}

// Reading the fixture and writing it again gives the same bytes: field
// order, omitted fields, nulls, escaping, the directory object and its
// layout all survive.
TEST(WriteConfig, FixtureRoundTripsByteForByte) {
  auto bytes = readFile(fixturePath());
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto c = loadConfig(fixturePath(), {});
  ASSERT_TRUE(c) << c.error().message();
  // loadConfig has normalised the values by now, so the fixture must already hold them in
  // normalised form, defaults included, or the bytes would differ.
  EXPECT_EQ(encodeConfig(*c), *bytes);

  TempDir dir;
  const std::string out = dir.file("copy.json");
  ASSERT_TRUE(saveConfig(*c, out));
  auto saved = readFile(out);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *bytes);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteConfig, EmptyConfigurationLayout) {
  Config c;
  ASSERT_TRUE(c.normalise());
  // Empty lists are written as null and an empty tls_listen is still written, while an unset
  // directory or hash_key is left out altogether.
  EXPECT_EQ(encodeConfig(c),
            "{\n"
            "  \"site\": \"\",\n"
            "  \"listen\": \":8631\",\n"
            "  \"public_url\": \"\",\n"
            "  \"spool_dir\": \"spool\",\n"
            "  \"hold_hours\": 12,\n"
            "  \"provider\": \"\",\n"
            "  \"printers\": null,\n"
            "  \"queues\": null,\n"
            "  \"users\": null,\n"
            "  \"scan\": {\n"
            "    \"smtp_listen\": \"\",\n"
            "    \"domain\": \"\",\n"
            "    \"folders\": null,\n"
            "    \"relay\": null,\n"
            "    \"allowed_from\": null,\n"
            "    \"max_mb\": 50,\n"
            "    \"cloud\": null\n"
            "  },\n"
            "  \"logins\": {\n"
            "    \"card\": true,\n"
            "    \"pin\": true,\n"
            "    \"password\": true\n"
            "  },\n"
            "  \"tls_listen\": \"\"\n"
            "}\n");
}

TEST(WriteConfig, DirectoryNumbersAndBadText) {
  Config c;
  // 1.50 loses its trailing zero and -0.0 its sign. 18446744073709551615 is the largest unsigned
  // 64-bit number and must not pass through a double, which would round it. 1e400 is beyond a
  // double and becomes the largest finite one.
  c.directoryJSON = R"({"a":1.50,"b":-0.0,"c":18446744073709551615,"d":1e400})";
  std::string out = encodeConfig(c);
  EXPECT_NE(out.find("  \"directory\": {\n"
                     "    \"a\": 1.5,\n"
                     "    \"b\": 0,\n"
                     "    \"c\": 18446744073709551615,\n"
                     "    \"d\": 1.7976931348623157e+308\n"
                     "  }\n"),
            std::string::npos)
      << out;
  auto back = parseConfig(out, "x");
  ASSERT_TRUE(back) << back.error().message();
  // A second round must change nothing, so the rewritten numbers are stable.
  EXPECT_EQ(encodeConfig(*back), out);

  // Text that is not JSON is dropped together with its key, so it cannot spoil the file around it.
  c.directoryJSON = "not json";
  EXPECT_EQ(encodeConfig(c).find("directory"), std::string::npos);
}
