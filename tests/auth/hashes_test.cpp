// The site key, keyed hashes and password hashes.
#include "auth/hashes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "auth/shared_secrets.h"
#include "base/files.h"
#include "base/log.h"
#include "base/format.h"
#include "run_process.h"
#include "temp_dir.h"

namespace tp {
namespace {

using testing::runProcess;
using testing::TempDir;

// Checks the three kinds of secret handling together: keyed hashes for PINs and cards, salted
// password hashes, and the site key file. Keyed hashes use a fixed key of the bytes 0 to 31, so
// they can be compared with values computed elsewhere, while password hashes are random and are
// verified in both directions against Python. The site key tests work in temporary folders, and
// the last test looks for people whose stored PIN or card hashes coincide.
std::string key32() {
  std::string k;
  for (int i = 0; i < 32; i++) k.push_back(static_cast<char>(i));
  return k;
}

TEST(KeyedHash, MatchesIndependentHmacAndTrimsTheValue) {
  // Expected values from Python's hmac module.
  EXPECT_EQ(hmacHex(key32(), "pin", "1234"), "8f6d1f16ba7bf6a1be5ad5443cfb2dd8053231a457f771929fc0f7e556659b90");
  // White space around the value does not change the hash, so a PIN read with its line ending
  // still matches.
  EXPECT_EQ(hmacHex(key32(), "pin", " \t1234\r\n"), hmacHex(key32(), "pin", "1234"));
  // normCard turns "AB:CD-12 34" into "abcd1234" before the hash is taken; both the stored and the
  // presented card need this step to match.
  EXPECT_EQ(hmacHex(key32(), "card", normCard("AB:CD-12 34")),
            "10a4750afade5a3aa0929bb920b77f0f7ee047a3d48d09bdb18b7d932b253f44");
  EXPECT_EQ(hmacHex("", "pin", ""), "750efdb5cfba35e4274e8d243d48c22d3531ed22ba1d6e12ed019a83e38311bc");
  // The label keeps PIN and card hashes of the same digits apart.
  EXPECT_NE(hmacHex(key32(), "pin", "1234"), hmacHex(key32(), "card", "1234"));
}

TEST(KeyedHash, NormCard) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"04:A2:3B:1C", "04a23b1c"}, {"04-a2-3b-1c", "04a23b1c"}, {"04 A2 3B 1C", "04a23b1c"},
      {"  ", ""},                  {"Ab_9.Z", "ab_9.z"},       {"\t12", "\t12"},
  };
  // Colons, dashes and spaces are removed and letters lowered; other characters stay, so "Ab_9.Z"
  // becomes "ab_9.z" and a tab is kept.
  for (const auto& c : cases) EXPECT_EQ(normCard(c.in), c.want) << c.in;
}

TEST(PasswordHash, RealHashHasTheStoredFormAndChecks) {
  auto h = hashPassword("correct horse");
  ASSERT_TRUE(h) << h.error().message();
  // pbkdf2-sha256$210000$<32 lower-case hex>$<43 base64 characters>
  std::vector<std::string> parts;
  size_t start = 0;
  // Cuts at each "$"; the piece after the last one has no "$" behind it and is added after the
  // loop.
  for (size_t d; (d = h->find('$', start)) != std::string::npos; start = d + 1) parts.push_back(h->substr(start, d - start));
  parts.push_back(h->substr(start));
  ASSERT_EQ(parts.size(), 4u) << *h;
  EXPECT_EQ(parts[0], "pbkdf2-sha256");
  EXPECT_EQ(parts[1], "210000");
  EXPECT_EQ(parts[2].size(), 32u);
  EXPECT_EQ(parts[2].find_first_not_of("0123456789abcdef"), std::string::npos);
  // A key of 32 bytes is 256 bits, which takes 43 base64 characters at 6 bits each once the "="
  // padding is left off.
  EXPECT_EQ(parts[3].size(), 43u);
  EXPECT_EQ(parts[3].find('='), std::string::npos);

  EXPECT_TRUE(checkPassword(*h, "correct horse"));
  // Unlike a PIN, a password is not trimmed: a space at the end makes it a different one.
  EXPECT_FALSE(checkPassword(*h, "correct horse "));
  EXPECT_FALSE(checkPassword(*h, ""));
  // A new salt each time.
  auto h2 = hashPassword("correct horse");
  ASSERT_TRUE(h2);
  EXPECT_NE(*h, *h2);
}

// Python's hashlib is the independent implementation: it must accept our
// hashes, and we must accept its.
class PythonPbkdf2 : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat(kPython, &st) != 0) GTEST_SKIP() << kPython << " is not installed";
  }
  static constexpr const char* kPython = "/usr/bin/python3";
};

TEST_F(PythonPbkdf2, PythonVerifiesOurHash) {
  // Mixes a composed letter, a combining mark and a three-byte character. The hash covers the
  // bytes as given, so any normalising of the text would break the match.
  const std::string password = "p\xc3\xa4sswo\xcc\x88rd \xe2\x82\xac$";  // UTF-8, a "$" too
  auto h = hashPassword(password);
  ASSERT_TRUE(h);
  // Python uses the salt's hex text itself as the salt bytes, without decoding it, and so must our
  // code. The script also restores the padding: for 43 characters, -43 % 4 is 1, so one "=" is
  // added.
  const char* script = R"(
import sys, hashlib, base64
scheme, n, salt, key = sys.argv[1].split('$')
pw = bytes.fromhex(sys.argv[2])
want = base64.b64decode(key + '=' * (-len(key) % 4), validate=True)
got = hashlib.pbkdf2_hmac('sha256', pw, salt.encode(), int(n), 32)
print('match' if scheme == 'pbkdf2-sha256' and got == want else 'differ')
)";
  // The password travels as hex, so the child's locale cannot alter its bytes.
  auto r = runProcess({kPython, "-c", script, *h, hexEncode(password)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "match\n") << r.err;
}

TEST_F(PythonPbkdf2, WeVerifyPythonsHash) {
  // The literal is split because a \x escape takes in every hex digit that follows; joined, the
  // "e" would become part of \x9f.
  const std::string password = "Gr\xc3\xbc\xc3\x9f" "e 42";
  // The first hash sits exactly at the minimum of 10000 iterations; the second has a salt that is
  // not hex and a 20-byte key, so neither the salt's form nor the key's length is fixed when
  // checking.
  const char* script = R"(
import sys, hashlib, base64
pw = bytes.fromhex(sys.argv[1])
for n, salt, size in ((10000, 'a1b2c3d4e5f60718293a4b5c6d7e8f90', 32), (12345, 'not hex, any text', 20)):
    key = hashlib.pbkdf2_hmac('sha256', pw, salt.encode(), n, size)
    print('pbkdf2-sha256$%d$%s$%s' % (n, salt, base64.b64encode(key).decode().rstrip('=')))
)";
  auto r = runProcess({kPython, "-c", script, hexEncode(password)});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hashes;
  size_t start = 0;
  // Each printed line ends with a newline, so nothing remains to be added after the loop.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    hashes.push_back(r.out.substr(start, nl - start));
  ASSERT_EQ(hashes.size(), 2u) << r.out;
  for (const auto& h : hashes) {
    EXPECT_TRUE(checkPassword(h, password)) << h;
    EXPECT_FALSE(checkPassword(h, password + "x")) << h;
  }
}

TEST(PasswordHash, StoredFormsThatNeverMatch) {
  // Keys derived by Python for the password "pw" and this salt, at 10000
  // and at 9999 iterations: only the form of each text below refuses it.
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string key10000 = "z9W8ypJFVPWhIOIqKocEW8SNqb6by7O5uS+4YoGqiCA";
  const std::string key9999 = "Q5ifUFHIKVixgXBbeET+/lmjXTD3zW1hYKw6krw5n7E";
  const std::string ok = "pbkdf2-sha256$10000$" + salt + "$" + key10000;
  // Shows that the well-formed text matches, without which the refusals below would prove nothing.
  ASSERT_TRUE(checkPassword(ok, "pw"));
  // Dropping 11 of the 43 characters leaves 32, which decode to 24 whole bytes.
  ASSERT_TRUE(checkPassword(ok.substr(0, ok.size() - 11), "pw"));  // a shorter key is compared as far as it goes
  const std::string bad[] = {
      "pbkdf2-sha256$9999$" + salt + "$" + key9999,  // fewer than 10000 iterations, though the key is right
      ok + "$extra",                                  // five parts
      "pbkdf2-sha256$10000$" + salt,                  // three parts
      "pbkdf2-sha256$10000$" + salt + "$",            // an empty key
      "pbkdf2-sha1$10000$" + salt + "$" + key10000,   // another scheme
      ok + "=",                                       // padded base64
      "pbkdf2-sha256$+10000$" + salt + "$" + key10000,
      "pbkdf2-sha256$ten$" + salt + "$" + key10000,
      "pbkdf2-sha256$99999999999$" + salt + "$" + key10000,  // beyond any count we can derive
      "",
      "pw",
  };
  for (const auto& s : bad) EXPECT_FALSE(checkPassword(s, "pw")) << s;
}

TEST(PasswordHash, DummyHashIsMadeOnceAndIsAValidHash) {
  const std::string& a = dummyPasswordHash();
  // Equal addresses mean that both calls return the same stored string, so the costly derivation
  // is not repeated.
  EXPECT_EQ(&a, &dummyPasswordHash());
  EXPECT_EQ(a.rfind("pbkdf2-sha256$210000$", 0), 0u) << a;
}

TEST(SiteKey, MadeWhenMissingThenReadBack) {
  TempDir dir;
  auto k = loadSiteKey(dir.path());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->size(), 32u);
  auto text = readFile(dir.file("site.key"));
  ASSERT_TRUE(text);
  // The file holds the 32 bytes as 64 lower-case hex digits and a newline.
  EXPECT_EQ(*text, hexEncode(*k) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("site.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = loadSiteKey(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *k);
  // No scratch file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SiteKey, ReadRules) {
  const std::string hex64 = hexEncode(key32());
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {hex64 + "\n", true},
      {"  \t" + hex64 + "\r\n\n", true},                                    // white space around
      {std::string(hex64.begin(), hex64.end()) + "ABCDEF", true},          // longer, upper case
      {hex64.substr(0, 62) + "\n", false},                                   // 31 bytes
      {hex64.substr(0, 63), false},                                          // odd length
      {"g" + hex64.substr(1), false},                                        // not hex
      {"", false},                                                           // empty
      {hex64.substr(0, 32) + " " + hex64.substr(32), false},                 // space inside
  };
  // The key needs at least 32 bytes, not exactly that many: 70 digits give 35 bytes and pass,
  // while 62 digits give 31 and fail.
  for (const auto& c : cases) {
    TempDir dir;
    {
      // The inner block destroys the stream, and so flushes the file, before the key is loaded.
      std::ofstream(dir.file("site.key"), std::ios::binary) << c.text;
    }
    auto k = loadSiteKey(dir.path());
    EXPECT_EQ(k.ok(), c.ok) << quote(c.text);
    if (!c.ok) {
      EXPECT_EQ(k.error().message(), dir.file("site.key") + " is damaged");
      // Never replaced.
      EXPECT_EQ(*readFile(dir.file("site.key")), c.text);
    }
  }
}

TEST(SiteKey, OtherErrorsAreReturned) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("site.key").c_str(), 0700), 0);
  auto k = loadSiteKey(dir.path());
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().message().find("is a directory"), std::string::npos) << k.error().message();

  // Missing parent folders are not created; the attempt fails with an error that names the key
  // file.
  auto missing = loadSiteKey(dir.file("no/such/folder"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("site.key"), std::string::npos) << missing.error().message();
}

TEST(SharedSecrets, PairsOfPeopleWithTheSamePinOrCardAreNamed) {
  Config c;
  auto user = [](std::string name, std::string pin, std::vector<std::string> cards) {
    UserCfg u;
    u.username = std::move(name);
    u.pinHash = std::move(pin);
    u.cardHashes = std::move(cards);
    return u;
  };
  // Anna and Carl share PIN p1 and card c2, and Eve has p1 too. Dora has no PIN and lists c4
  // twice, which must not pair her with herself.
  c.users = {user("anna", "p1", {"c1", "c2"}), user("bob", "p2", {"c3"}), user("carl", "p1", {"c2"}),
             user("dora", "", {"c4", "c4"}), user("eve", "p1", {})};
  auto found = sharedSecrets(c);
  std::vector<std::string> got;
  for (const auto& s : found) got.push_back(s.kind + " " + s.first + " " + s.second);
  // Pairs come in the order of the later person, and each is formed with the first holder: Eve is
  // paired with Anna, not with Carl as well.
  EXPECT_EQ(got, (std::vector<std::string>{"pin anna carl", "card anna carl", "pin anna eve"}));
  // The warning names the people, never the hash.
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it is taken away again as soon as the warnings are
  // collected.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  warnSharedSecrets(c);
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"people share a sign-in secret\" kind=pin users=\"anna, carl\""),
            std::string::npos)
      << lines[0];
  for (const auto& l : lines) EXPECT_EQ(l.find("p1"), std::string::npos) << l;
}

}  // namespace
}  // namespace tp
