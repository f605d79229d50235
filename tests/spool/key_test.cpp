// Where the spool key comes from, and the refusal to make a new one over
// sealed documents.
#include "spool/key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "support/temp_dir.h"

namespace tp {
namespace {

using test::readFileOrEmpty;
using test::TempDir;
using test::writeFile;

// The key's bytes are unsigned, so they are viewed as char before encoding. A test below compares
// the result with a run of 'a', which relies on hexEncode giving lower-case digits.
std::string hexOf(const SpoolKey& k) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
}

TEST(SpoolKey, MadeOnceThenKept) {
  TempDir dir("key");
  const std::string spool = dir.file("spool");
  // An empty third argument means no credential folder, so the key has to come from spool.key in
  // the first argument's folder.
  auto first = loadSpoolKey(dir.path(), spool, "");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->made);
  EXPECT_EQ(first->from, dir.file("spool.key"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("spool.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds 64 digits and a newline: 65 bytes for a 32-byte key.
  EXPECT_EQ(readFileOrEmpty(dir.file("spool.key")), hexOf(first->key) + "\n");
  auto again = loadSpoolKey(dir.path(), spool, "");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->key.bytes, first->key.bytes);
}

TEST(SpoolKey, TheCredentialComesFirst) {
  TempDir dir("key");
  ASSERT_TRUE(makeDirs(dir.file("creds"), 0700).ok());
  // Raw bytes are taken as the key itself, so the expected hex is "07" repeated 32 times.
  const std::string raw(32, '\x07');
  struct Case {
    const char* name;
    std::string credential;
    // The checks below choose by this text: "file" expects the key in spool.key, exactly 64
    // characters expect that key, and anything else is the error message.
    std::string want;  // hex of the key, or the error
  } cases[] = {
      {"32 bytes", raw, hexEncode(raw)},
      {"64 hexadecimal digits and a newline", std::string(64, 'a') + "\n", std::string(64, 'a')},
      {"empty: spool.key", "", "file"},
      {"none: spool.key", "none\n", "file"},
      {"damaged", "short", dir.file("creds/spool-key") + " is damaged: it must hold 64 hexadecimal digits"},
  };
  // Made with no credential in play, this key is what the empty and "none" cases must fall back
  // to. The damaged case fails although this file is good: a bad credential is not passed over.
  auto fromFile = loadSpoolKey(dir.path(), dir.file("spool"), "");
  ASSERT_TRUE(fromFile.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("creds/spool-key"), c.credential);
    auto k = loadSpoolKey(dir.path(), dir.file("spool"), dir.file("creds"));
    if (c.want == "file") {
      ASSERT_TRUE(k.ok());
      EXPECT_EQ(k->key.bytes, fromFile->key.bytes);
    } else if (c.want.size() == 64) {
      ASSERT_TRUE(k.ok()) << k.error().message();
      EXPECT_EQ(hexOf(k->key), c.want);
      EXPECT_EQ(k->from, dir.file("creds/spool-key"));
    } else {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().message(), c.want);
    }
  }
}

// A lost spool.key is never replaced while documents sealed with it wait.
TEST(SpoolKey, MissingWithSealedDocumentsRefusesToStart) {
  TempDir dir("key");
  const std::string spool = dir.file("spool");
  ASSERT_TRUE(makeDirs(spool + "/docs", 0700).ok());
  // Sealed documents are told by their opening magic, so the message counts 2 of these 3 files.
  writeFile(spool + "/docs/00000001.prn", std::string(seal::kMagic) + "rest");
  writeFile(spool + "/docs/00000002.prn", std::string(seal::kMagic) + "rest");
  writeFile(spool + "/docs/00000003.prn", "%PDF-1.4 from before");
  auto k = loadSpoolKey(dir.path(), spool, "");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), dir.file("spool.key") +
                                     " is missing and 2 held documents are sealed with it: restore spool.key from a "
                                     "backup (or hand the service its spool-key credential), or move the spool "
                                     "folder " + spool + " aside to start with a new key");
  // A missing file reads as empty, so this shows that the refusal left no new key behind.
  EXPECT_EQ(readFileOrEmpty(dir.file("spool.key")), "");
  // Documents from before sealing existed do not stop a first start.
  ::unlink((spool + "/docs/00000001.prn").c_str());
  ::unlink((spool + "/docs/00000002.prn").c_str());
  EXPECT_TRUE(loadSpoolKey(dir.path(), spool, "").ok());
}

}  // namespace
}  // namespace tp
