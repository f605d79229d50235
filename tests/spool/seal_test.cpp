// The sealed-file format: round trips at the sizes around a segment's
// edges and of a large document streamed, and every kind of damage refused
// with its own error.
#include "spool/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace tp {
namespace {

using test::readFileOrEmpty;
using test::TempDir;
using test::writeFile;

// A signed copy, because document sizes are int64_t here and in sealedSize.
constexpr int64_t kSeg = static_cast<int64_t>(seal::kSegment);

SpoolKey keyOf(unsigned char b) {
  SpoolKey k;
  k.bytes.fill(b);
  return k;
}

// Bytes that differ everywhere, so that a segment read in the wrong place
// cannot pass for the right one.
std::string pattern(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  // The seed is fixed, so the same size and seed give the same bytes on every run, and a test can
  // rebuild what it expects.
  std::minstd_rand gen(seed);
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Seals clear into path, handed to the writer in pieces of `piece` bytes.
void sealFile(const std::string& path, const std::string& clear, const SpoolKey& key, size_t piece = 1000) {
  // O_TRUNC matters because tests seal several documents at one path. Without it a 10-byte
  // document sealed over a 70,000-byte one would keep the old tail, and the file's size would be
  // wrong.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with
  // whatever file is there.
  ASSERT_TRUE(fd.valid());
  auto w = SealWriter::fresh(fd.get(), key, "document");
  ASSERT_TRUE(w.ok()) << w.error().message();
  // substr clips the last piece to what is left. An empty document makes no write at all, so
  // finish alone has to produce its sealed file.
  for (size_t at = 0; at < clear.size(); at += piece)
    ASSERT_TRUE(w->write(std::string_view(clear).substr(at, piece)).ok());
  ASSERT_TRUE(w->finish().ok());
  EXPECT_EQ(w->end(), seal::sealedSize(static_cast<int64_t>(clear.size())));
}

// The clear bytes of the sealed file, or the first error's text.
std::string unseal(const std::string& path, const SpoolKey& key, int64_t* size = nullptr) {
  // Failures come back as text, so a test can compare success and damage alike with one EXPECT_EQ.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return "cannot open";
  // Damage may be refused here or by a later read. Both give the same "error: " form, so callers
  // need not know which step found it.
  auto r = SealReader::open(fd.get(), st.st_size, key, path);
  if (!r) return "error: " + r.error().message();
  if (size) *size = r->size();
  std::string out;
  char buf[7000];  // not a divisor of a segment
  for (;;) {
    auto got = r->read(buf, sizeof buf);
    if (!got) return "error: " + got.error().message();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(Seal, RoundTripsAtTheEdgesOfASegment) {
  TempDir dir("seal");
  const SpoolKey key = keyOf(1);
  // The sizes sit on and beside segment edges, and the pieces cut them differently. A piece of 1
  // << 20 hands over the whole document in one write. For 3 * kSeg + 5 = 196613 bytes, pieces of
  // 65537 make writes of 65537, 65537, 65537 and 2, so the cuts drift one byte further past each
  // edge.
  struct Case {
    int64_t size;
    size_t piece;
  } cases[] = {
      {0, 1000},           {1, 1000},           {kSeg - 1, 4096}, {kSeg, kSeg},
      {kSeg, 1},           {kSeg + 1, 1 << 20}, {3 * kSeg, 1 << 20}, {3 * kSeg + 5, 65537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.piece);
    const std::string clear = pattern(static_cast<size_t>(c.size));
    const std::string path = dir.file("doc");
    sealFile(path, clear, key, c.piece);
    const std::string disk = readFileOrEmpty(path);
    EXPECT_EQ(static_cast<int64_t>(disk.size()), seal::sealedSize(c.size));
    EXPECT_TRUE(seal::looksSealed(disk));
    // Starts at -1 so that the empty document's size of 0 has to come from the reader.
    int64_t size = -1;
    EXPECT_EQ(unseal(path, key, &size), clear);
    EXPECT_EQ(size, c.size);
    // Looks for the middle 64 bytes of the document on disk: for 65536 bytes, those from 32736 on.
    // The 0- and 1-byte documents are left out, since an empty string is found in any file and a
    // single byte may turn up by chance.
    if (clear.size() >= 64) {
      EXPECT_EQ(disk.find(clear.substr(clear.size() / 2 - 32, 64)), std::string::npos);
    }
  }
}

// Two files of the same bytes share nothing: each has its own data key.
TEST(Seal, EachFileHasItsOwnKey) {
  TempDir dir("seal");
  const std::string clear = pattern(1000);
  sealFile(dir.file("a"), clear, keyOf(1));
  sealFile(dir.file("b"), clear, keyOf(1));
  const std::string a = readFileOrEmpty(dir.file("a")), b = readFileOrEmpty(dir.file("b"));
  ASSERT_EQ(a.size(), b.size());
  // This passes if anything after the first 16 bytes differs, be it header or body. The next check
  // narrows it to the first 64 bytes of the body, so the sealed contents themselves must differ.
  EXPECT_NE(a.substr(16), b.substr(16));
  EXPECT_NE(a.substr(seal::kHeaderSize, 64), b.substr(seal::kHeaderSize, 64));
}

// 200 MiB through the writer and back, a MiB at a time, never held whole.
TEST(Seal, StreamsALargeDocument) {
  TempDir dir("seal");
  const SpoolKey key = keyOf(9);
  constexpr int64_t kTotal = int64_t{200} << 20;
  // That is 1048579 bytes, so the 209715200 bytes take 200 writes: 199 full ones and a last one of
  // 1047979.
  constexpr size_t kChunk = (1 << 20) + 3;  // off the segments' grid
  std::string chunk = pattern(kChunk, 11);
  // Builds the piece for an offset afresh, so the reading loop can make its expected bytes again
  // without keeping what was written.
  auto piece = [&](int64_t at) {
    // The chunk's bytes, marked with their offset so that no two agree.
    std::string p = chunk;
    // The first 8 bytes of the piece become the offset, so a piece read back from the wrong place
    // fails the comparison.
    std::memcpy(p.data(), &at, sizeof at);
    return p.substr(0, static_cast<size_t>(std::min<int64_t>(kChunk, kTotal - at)));
  };
  const std::string path = dir.file("big");
  {
    // The inner block closes the writer's descriptor before the file is measured and read.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto w = SealWriter::fresh(fd.get(), key, "document");
    ASSERT_TRUE(w.ok());
    for (int64_t at = 0; at < kTotal; at += kChunk) ASSERT_TRUE(w->write(piece(at)).ok());
    ASSERT_TRUE(w->finish().ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, seal::sealedSize(kTotal));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto r = SealReader::open(fd.get(), st.st_size, key, path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), kTotal);
  std::string buf(kChunk, '\0');
  for (int64_t at = 0; at < kTotal; at += kChunk) {
    const std::string want = piece(at);
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the piece is gathered until full. The check
    // for more than 0 bytes keeps an early end of the document from looping forever.
    while (got < want.size()) {
      auto n = r->read(buf.data() + got, want.size() - got);
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_GT(*n, 0u);
      got += *n;
    }
    ASSERT_EQ(std::string_view(buf.data(), got), want) << "at " << at;
  }
  // With all the bytes consumed, one more read must report the end as 0 bytes, not as an error.
  auto end = r->read(buf.data(), 1);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

// Every kind of damage is refused, each with the error that says what.
TEST(Seal, DamageIsRefused) {
  TempDir dir("seal");
  const SpoolKey key = keyOf(3);
  // Gives segments 0 to 2 full and segment 3 with 100 bytes, so both whole and partial segments
  // can be damaged.
  const std::string clear = pattern(3 * seal::kSegment + 100);
  const std::string good = dir.file("good");
  sealFile(good, clear, key);
  const std::string sealed = readFileOrEmpty(good);
  // On disk a full segment is followed by its tag, so segment i starts at h + i * stored.
  const size_t h = seal::kHeaderSize, stored = seal::kSegment + seal::kTag;
  auto flip = [&](size_t at) {
    std::string s = sealed;
    // Flips a single bit. At byte 14 this adds 4096 to the stored segment size, 65536, which is
    // where the 69632 in the expected error comes from.
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };
  auto segment = [&](size_t i) { return sealed.substr(h + i * stored, stored); };
  const std::string bad = "error: the held document does not decrypt: ";
  struct Case {
    const char* name;
    std::string bytes;
    SpoolKey key;
    // The expected segment number is the first one refused. After the cut at a segment's end,
    // segments 0 and 1 are both intact, yet 1 is refused because it was not sealed as the last.
    // Dropping one byte leaves a last segment that fails its check, while keeping 7 bytes of it is
    // already reported as cut short.
    std::string want;
  } cases[] = {
      {"a bit flipped in a segment", flip(h + stored + 10), key, bad + "segment 1 does not check (altered, reordered or cut short)"},
      {"a bit flipped in a tag", flip(h + stored - 1), key, bad + "segment 0 does not check (altered, reordered or cut short)"},
      {"a bit flipped in the sealed key", flip(40), key, bad + "its key does not unwrap (a different spool key)"},
      {"a bit flipped in the segment size", flip(14), key, bad + "unknown segment size 69632"},
      {"another version", [&] { std::string s = sealed; s[8] = 2; return s; }(), key, bad + "unknown format version 2"},
      {"the wrong spool key", sealed, keyOf(4), bad + "its key does not unwrap (a different spool key)"},
      {"cut short in the last segment", sealed.substr(0, sealed.size() - 1), key,
       bad + "segment 3 does not check (altered, reordered or cut short)"},
      {"cut at a segment's end", sealed.substr(0, h + 2 * stored), key,
       bad + "segment 1 does not check (altered, reordered or cut short)"},
      {"cut inside a tag", sealed.substr(0, h + 3 * stored + 7), key, bad + "it is cut short"},
      {"only the header", sealed.substr(0, h), key, bad + "it is cut short"},
      {"cut inside the header", sealed.substr(0, h - 1), key, bad + "its header is cut short"},
      {"two segments swapped", sealed.substr(0, h) + segment(1) + segment(0) + sealed.substr(h + 2 * stored), key,
       bad + "segment 0 does not check (altered, reordered or cut short)"},
      {"a segment left out", sealed.substr(0, h) + segment(0) + sealed.substr(h + 2 * stored), key,
       bad + "segment 1 does not check (altered, reordered or cut short)"},
      {"a segment twice", sealed.substr(0, h) + segment(0) + segment(0) + sealed.substr(h + 2 * stored), key,
       bad + "segment 1 does not check (altered, reordered or cut short)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad");
    writeFile(path, c.bytes);
    const std::string got = unseal(path, c.key);
    EXPECT_EQ(got, c.want);
  }
}

// A sealed file goes on where it ended: its last segment is opened and
// written again with the bytes that follow.
TEST(Seal, ResumesASealedFile) {
  TempDir dir("seal");
  const SpoolKey key = keyOf(5);
  // The old end falls in an empty document, inside the first segment, exactly on an edge and 10
  // bytes into the second segment. The 70000 bytes added are more than a segment, so each resumed
  // write also crosses an edge.
  for (size_t first : {size_t{0}, size_t{10}, seal::kSegment, seal::kSegment + 10}) {
    SCOPED_TRACE(first);
    const std::string a = pattern(first, 1), b = pattern(70000, 2);
    const std::string path = dir.file("doc");
    sealFile(path, a, key);
    // Opened for reading and writing without O_TRUNC, since resuming has to read the old last
    // segment before replacing it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    auto w = SealWriter::resume(fd.get(), st.st_size, key, "document");
    ASSERT_TRUE(w.ok()) << w.error().message();
    // Before any new write, the size must be that of the document already there.
    EXPECT_EQ(w->clearSize(), static_cast<int64_t>(first));
    ASSERT_TRUE(w->write(b).ok());
    ASSERT_TRUE(w->finish().ok());
    EXPECT_EQ(w->end(), seal::sealedSize(static_cast<int64_t>(a.size() + b.size())));
    EXPECT_EQ(unseal(path, key), a + b);
  }
  // Under another key nothing is written.
  const std::string path = dir.file("doc");
  sealFile(path, "abc", key);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  auto w = SealWriter::resume(fd.get(), seal::sealedSize(3), keyOf(6), "document");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "the held document does not decrypt: its key does not unwrap (a different spool key)");
}

}  // namespace
}  // namespace tp
