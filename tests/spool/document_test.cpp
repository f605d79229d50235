// Held documents read back through one reader, sealed or as they came in;
// the writer the store appends with; the sealed small files.
#include "spool/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace tp {
namespace {

using test::readFileOrEmpty;
using test::TempDir;
using test::writeFile;

// Fills the whole key with one byte value, so keyOf(2) and keyOf(3) differ in every byte and stand
// for two different spool keys.
SpoolKey keyOf(unsigned char b) {
  SpoolKey k;
  k.bytes.fill(b);
  return k;
}

// Installs a key for one test and takes it away after.
struct KeyInstalled {
  explicit KeyInstalled(std::optional<SpoolKey> k) { useSpoolKey(k); }
  // Leaves no key installed instead of restoring an earlier one, so after the closing brace of a
  // scope sealed documents cannot be read. Nesting two of these would leave the outer scope
  // without its key.
  ~KeyInstalled() { useSpoolKey(std::nullopt); }
};

// The document's clear bytes through openDocument, or the error's text.
std::string readBack(const std::string& path) {
  auto doc = openDocument(path);
  if (!doc) return "error: " + doc.error().message();
  // The cap of 1 << 24 is 16777216 bytes, far above the 135547 bytes of the longest document read
  // back here.
  auto all = readAll(**doc, 1 << 24);
  if (!all) return "error: " + all.error().message();
  // size() has to count clear bytes, even where the file on disk is sealed.
  if (static_cast<int64_t>(all->size()) != (*doc)->size()) return "error: size() disagrees";
  return *all;
}

// Appends parts through openDocumentWriter as the store does.
void append(const std::string& path, const std::string& part, bool seal) {
  // Without O_TRUNC a second call meets the bytes of the first, and the writer has to carry on
  // after them.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A failing ASSERT returns from this helper only; the calling test runs on and fails again at
  // its later checks.
  ASSERT_TRUE(fd.valid());
  auto w = openDocumentWriter(fd.get(), path, seal);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->write(part).ok());
  ASSERT_TRUE((*w)->finish().ok());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // end() is a position in the file on disk, so for a sealed document it is not the count of clear
  // bytes.
  EXPECT_EQ((*w)->end(), st.st_size);
}

TEST(Document, PartsAppendAsTheDocumentBegan) {
  TempDir dir("doc");
  KeyInstalled key(keyOf(1));
  // The parts are of uneven length, 70000, 11 and 65536 bytes, so the later ones start at offsets
  // 70000 and 70011 of the clear text.
  const std::string a(70000, 'a'), b = "second part", c(65536, 'c');
  struct Case {
    const char* name;
    // sealFirst goes to the first append and sealLater to the other two. In each row sealedOnDisk
    // equals sealFirst, because the first part decides for the whole document.
    bool sealFirst, sealLater, sealedOnDisk;
  } cases[] = {
      {"sealed from the start", true, true, true},
      {"sealed stays sealed with sealing turned off", true, false, true},
      {"a plain document stays plain with sealing turned on", false, true, false},
      {"plain", false, false, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string path = dir.file(std::string(cs.name) + ".prn");
    append(path, a, cs.sealFirst);
    append(path, b, cs.sealLater);
    append(path, c, cs.sealLater);
    const std::string disk = readFileOrEmpty(path);
    EXPECT_EQ(seal::looksSealed(disk), cs.sealedOnDisk);
    if (cs.sealedOnDisk) {
      // A plain file would hold this run of 64 letters many times over, as the first part is
      // nothing but that letter.
      EXPECT_EQ(disk.find(std::string(64, 'a')), std::string::npos);
    }
    EXPECT_EQ(readBack(path), a + b + c);
  }
}

TEST(Document, ReadsOldDocumentsAsTheyAreAndRefusesSealedOnesWithoutTheirKey) {
  TempDir dir("doc");
  const std::string plain = dir.file("old.prn"), sealed = dir.file("new.prn");
  writeFile(plain, "%PDF-1.4 as it came in");
  {
    KeyInstalled key(keyOf(2));
    append(sealed, "%PDF-1.4 sealed", true);
    EXPECT_EQ(readBack(plain), "%PDF-1.4 as it came in");
    EXPECT_EQ(readBack(sealed), "%PDF-1.4 sealed");
  }
  {
    KeyInstalled other(keyOf(3));
    EXPECT_EQ(readBack(plain), "%PDF-1.4 as it came in");
    // The wrong key is noticed on opening, before any read.
    auto doc = openDocument(sealed);
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doesNotDecrypt(doc.error()));
    EXPECT_EQ(doc.error().message(),
              "the held document does not decrypt: its key does not unwrap (a different spool key)");
  }
  // Both key scopes have ended, so this failure is about a missing key and has its own message.
  EXPECT_EQ(readBack(sealed), "error: the held document does not decrypt: no spool key is installed");
  auto gone = openDocument(dir.file("gone.prn"));
  ASSERT_FALSE(gone.ok());
  // A missing file must stay distinct from one that does not decrypt, so that callers can tell the
  // two apart.
  EXPECT_FALSE(doesNotDecrypt(gone.error()));
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
}

// check() finds a damaged segment anywhere before a byte is used, and the
// descriptor handed to another process holds the clear bytes in memory.
TEST(Document, CheckAndClearDescriptor) {
  TempDir dir("doc");
  KeyInstalled key(keyOf(4));
  const std::string path = dir.file("d.prn");
  const std::string clear = std::string(200000, 'x') + "end";
  append(path, clear, true);
  {
    auto doc = openDocument(path);
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE((*doc)->check().ok());
    // A sealed document has no descriptor of its own that yields clear bytes, hence -1 and the
    // separate call below.
    EXPECT_EQ((*doc)->clearFd(), -1);
    auto fd = clearDescriptor(**doc);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(readFileOrEmpty("/proc/self/fd/" + std::to_string(fd->get())), clear);
    EXPECT_EQ(::write(fd->get(), "y", 1), -1);  // sealed against change
  }
  std::string disk = readFileOrEmpty(path);
  // Flips one bit five bytes before the end, which damages the last segment and leaves the header
  // whole, so opening still succeeds and check() has to find it.
  disk[disk.size() - 5] ^= 1;
  writeFile(path, disk);
  auto doc = openDocument(path);
  ASSERT_TRUE(doc.ok());  // the header checks
  Status st = (*doc)->check();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "the held document does not decrypt: segment 3 does not check (altered, reordered or cut short)");
}

TEST(Document, SealedSmallFiles) {
  TempDir dir("doc");
  const std::string path = dir.file("00000001.png");
  // This must run before the key is installed below; sealing without a key is an error, not a fall
  // back to plain text.
  EXPECT_FALSE(writeSealedFile(path, "png").ok());  // no key
  KeyInstalled key(keyOf(5));
  ASSERT_TRUE(writeSealedFile(path, "\x89PNG preview bytes").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(seal::looksSealed(readFileOrEmpty(path)));
  // Writing to an existing path replaces the content instead of appending, unlike the document
  // writer.
  ASSERT_TRUE(writeSealedFile(path, "replaced").ok());
  auto back = readSealedFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "replaced");
  writeFile(dir.file("plain.png"), "as it is");
  EXPECT_EQ(readSealedFile(dir.file("plain.png")).value(), "as it is");
}

}  // namespace
}  // namespace tp
