/*
 * Encrypts and decrypts the spool's files segment by segment through buffers of fixed size. For
 * writing, fresh or resume prepares a State whose cipher context has the file's data key; write
 * gathers clear bytes, sealNext adds finished segments to a batch, flush puts the batch at its
 * offset, and finish seals the last segment. For reading, open unwraps the data key and derives
 * the layout from the file size, and load then opens one segment at a time for readView to hand
 * out. Both sides work out a segment's number and whether it is the last, as neither is stored
 * with it.
 */
#include "spool/seal.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/random.h"

namespace tp {

namespace {

using seal::kHeaderSize;
using seal::kSegment;
using seal::kTag;

constexpr unsigned char kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kKey = 32;
constexpr size_t kPrefix = 16;  // magic, version, zero, segment size: the wrap's associated data
constexpr size_t kStored = kSegment + kTag;  // a full segment on disk
constexpr size_t kBatchSegments = 16;        // segments written with one pwrite

// Owns one OpenSSL cipher context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// No path in the text: the error reaches a job, whose document it is.
// The cipher, fetched from the provider once: an implicit fetch at every
// initialisation costs a look-up under the library's locks.
const EVP_CIPHER* aesGcm() {
  // Set up once, by the first caller, and kept for the life of the process, so there is no
  // matching free. If the fetch fails, the library's built-in cipher object stands in.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher ? cipher : EVP_aes_256_gcm();
}

// Scratch of n bytes that is written before it is read: left uninitialised,
// so that a small document touches only the pages it uses.
std::unique_ptr<unsigned char[]> scratch(size_t n) { return std::make_unique_for_overwrite<unsigned char[]>(n); }

// The payload lets a caller tell a file that fails its checks from an I/O error without comparing
// texts.
Error broken(std::string_view why) {
  Error e(std::string(seal::kBroken) + std::string(why));
  e.with(seal::Broken{});
  return e;
}

void putU32(unsigned char* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Index 258 gives four zeros, then eight bytes ending in 1, 2. Writer and reader both compute this
// from the segment's position, so the nonce takes no room in the file.
void segmentNonce(uint64_t index, unsigned char* nonce) {
  std::memset(nonce, 0, 4);
  for (int i = 11; i >= 4; i--, index >>= 8) nonce[i] = static_cast<unsigned char>(index);
}

// AES-256-GCM in one call: out gets n bytes of cipher text and the tag.
// False only when the library fails.
bool gcmSeal(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce, const unsigned char* aad,
             size_t aadLen, const unsigned char* in, size_t n, unsigned char* out) {
  int len = 0;
  // A null key leaves the cipher and key of the context as they are and sets only the nonce. The
  // segment calls rely on this: their key was set once, in fresh, resume or open.
  if (EVP_EncryptInit_ex(ctx, key ? aesGcm() : nullptr, nullptr, key, nonce) != 1) return false;
  if (aadLen && EVP_EncryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) return false;
  if (n && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), out + n) == 1;
}

// The reverse: in holds n bytes of cipher text and then the tag. False when
// the tag does not check.
bool gcmOpen(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce, const unsigned char* aad,
             size_t aadLen, const unsigned char* in, size_t n, unsigned char* out) {
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, key ? aesGcm() : nullptr, nullptr, key, nonce) != 1) return false;
  if (aadLen && EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) return false;
  if (n && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  unsigned char tag[kTag];
  std::memcpy(tag, in + n, kTag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) != 1) return false;
  // The tag is compared only here, after the clear bytes have gone to out: on false, callers must
  // not use what out holds.
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

Result<CipherCtx> newCtx() {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Error("the cipher library could not make a context");
  return c;
}

Status preadAll(int fd, unsigned char* buf, size_t n, int64_t off, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno(errno, "read " + path);
    // An early end carries no errno, unlike a failed read; openHeader and load use that difference
    // to report a truncated file as broken and to pass real I/O errors on.
    if (r == 0) return Error(fmt::format("read {}: file ended early", path));
    got += static_cast<size_t>(r);
  }
  return {};
}

Status pwriteAll(int fd, const unsigned char* buf, size_t n, int64_t off, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno(errno, "write " + path);
    done += static_cast<size_t>(r);
  }
  return {};
}

// How a sealed file of `size` bytes is laid out.
struct Layout {
  uint64_t segments = 0;  // at least 1
  size_t lastStored = 0;  // the last segment's bytes on disk, its tag included
  int64_t clear = 0;
};

// Works back from the size alone. For 100108 bytes the body is 100032, which at 65552 a stored
// segment needs 2; the last takes 34480 on disk, 34464 without its tag, and the clear size is
// 65536 + 34464 = 100000.
Result<Layout> layoutOf(int64_t size) {
  if (size < static_cast<int64_t>(kHeaderSize)) return broken("its header is cut short");
  const auto body = static_cast<uint64_t>(size) - kHeaderSize;
  Layout l;
  l.segments = body == 0 ? 0 : (body + kStored - 1) / kStored;
  l.lastStored = body == 0 ? 0 : static_cast<size_t>(body - (l.segments - 1) * kStored);
  // Even an empty segment has its tag, so a last piece under 16 bytes cannot be whole; the check
  // also keeps the subtraction below from wrapping around.
  if (l.segments == 0 || l.lastStored < kTag) return broken("it is cut short");
  l.clear = static_cast<int64_t>((l.segments - 1) * kSegment + (l.lastStored - kTag));
  return l;
}

// Reads and checks the header of the sealed file in fd; its data key.
Result<std::array<unsigned char, kKey>> openHeader(EVP_CIPHER_CTX* ctx, int fd, const SpoolKey& key,
                                                   const std::string& path) {
  unsigned char h[kHeaderSize];
  if (Status st = preadAll(fd, h, kHeaderSize, 0, path); !st) {
    if (st.error().errnoValue() != 0) return st.error();
    return broken("its header is cut short");
  }
  if (std::memcmp(h, seal::kMagic.data(), seal::kMagic.size()) != 0) return broken("it has no header");
  if (h[8] != kVersion) return broken(fmt::format("unknown format version {}", h[8]));
  if (getU32(h + 12) != kSegment) return broken(fmt::format("unknown segment size {}", getU32(h + 12)));
  std::array<unsigned char, kKey> data{};
  if (!gcmOpen(ctx, key.bytes.data(), h + kPrefix, h, kPrefix, h + kPrefix + kNonce, kKey, data.data()))
    return broken("its key does not unwrap (a different spool key)");
  return data;
}

}  // namespace

namespace seal {

bool looksSealed(std::string_view head) { return head.starts_with(kMagic); }

int64_t sealedSize(int64_t clear) {
  // An empty file still has one segment, so it takes 76 + 16 = 92 bytes; 100000 clear bytes take
  // 76 + 100000 + 2 * 16 = 100108, the size layoutOf turns back into 100000.
  const int64_t segments = clear == 0 ? 1 : (clear + static_cast<int64_t>(kSegment) - 1) / static_cast<int64_t>(kSegment);
  return static_cast<int64_t>(kHeaderSize) + clear + segments * static_cast<int64_t>(kTag);
}

}  // namespace seal

// ---- writer ----

struct SealWriter::State {
  // Borrowed: the writer never closes it, so it must stay open until finish has returned.
  int fd = -1;
  std::string path;
  CipherCtx ctx;
  int64_t off = 0;          // where the batch goes
  uint64_t index = 0;       // the next segment's number
  int64_t clearDone = 0;    // clear bytes of the segments sealed so far
  // Clear bytes held back until it is known whether more follow, since the last-segment flag is
  // part of what the tag covers.
  std::unique_ptr<unsigned char[]> seg = scratch(kSegment);
  size_t segLen = 0;
  static constexpr size_t kOut = kBatchSegments * kStored;
  std::unique_ptr<unsigned char[]> out = scratch(kOut);
  size_t outLen = 0;

  // Seals n clear bytes as the next segment into the batch.
  Status sealNext(const unsigned char* in, size_t n, bool last) {
    // A batch is 16 * 65552 = 1048832 bytes. In a fresh file the header takes 76 of them, so the
    // first batch goes out with 15 full segments and later full ones with 16.
    if (outLen + n + kTag > kOut) {
      if (Status st = flush(); !st) return st;
    }
    unsigned char nonce[kNonce];
    segmentNonce(index, nonce);
    const unsigned char aad = last ? 1 : 0;
    if (!gcmSeal(ctx.get(), nullptr, nonce, &aad, 1, in, n, out.get() + outLen))
      return Error("seal " + path + ": the cipher library failed");
    outLen += n + kTag;
    index++;
    clearDone += static_cast<int64_t>(n);
    return {};
  }
  Status flush() {
    if (outLen == 0) return {};
    Status st = pwriteAll(fd, out.get(), outLen, off, path);
    if (!st) return st;
    off += static_cast<int64_t>(outLen);
    outLen = 0;
    return {};
  }
};

SealWriter::SealWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
SealWriter::~SealWriter() = default;
SealWriter::SealWriter(SealWriter&&) noexcept = default;

Result<SealWriter> SealWriter::fresh(int fd, const SpoolKey& key, std::string path) {
  auto ctx = newCtx();
  if (!ctx) return ctx.error();
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = std::move(path);
  s->ctx = std::move(*ctx);
  const std::string dataKey = randomBytes(kKey);
  const std::string nonce = randomBytes(kNonce);
  unsigned char h[kHeaderSize] = {};
  std::memcpy(h, seal::kMagic.data(), seal::kMagic.size());
  h[8] = kVersion;
  putU32(h + 12, kSegment);
  std::memcpy(h + kPrefix, nonce.data(), kNonce);
  if (!gcmSeal(s->ctx.get(), key.bytes.data(), h + kPrefix, h, kPrefix,
               reinterpret_cast<const unsigned char*>(dataKey.data()), kKey, h + kPrefix + kNonce))
    return Error("seal " + s->path + ": the cipher library failed");
  // The context keeps the data key for the segments.
  if (EVP_EncryptInit_ex(s->ctx.get(), aesGcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(dataKey.data()), nullptr) != 1)
    return Error("seal " + s->path + ": the cipher library failed");
  std::memcpy(s->out.get(), h, kHeaderSize);
  s->outLen = kHeaderSize;
  return SealWriter(std::move(s));
}

Result<SealWriter> SealWriter::resume(int fd, int64_t fileSize, const SpoolKey& key, std::string path) {
  auto ctx = newCtx();
  if (!ctx) return ctx.error();
  auto layout = layoutOf(fileSize);
  if (!layout) return layout.error();
  auto dataKey = openHeader(ctx->get(), fd, key, path);
  if (!dataKey) return dataKey.error();
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = std::move(path);
  s->ctx = std::move(*ctx);
  const uint64_t last = layout->segments - 1;
  // The rewritten segment starts where the old one did and covers it completely, as it keeps the
  // old bytes and can only gain more, so the file needs no truncation.
  s->off = static_cast<int64_t>(kHeaderSize + last * kStored);
  std::vector<unsigned char> stored(layout->lastStored);
  if (Status st = preadAll(fd, stored.data(), stored.size(), s->off, s->path); !st) return st.error();
  unsigned char nonce[kNonce];
  segmentNonce(last, nonce);
  const unsigned char aad = 1;
  const size_t n = layout->lastStored - kTag;
  // The clear bytes land in seg as if they had just been written, so write goes on filling the
  // same segment.
  if (!gcmOpen(s->ctx.get(), dataKey->data(), nonce, &aad, 1, stored.data(), n, s->seg.get()))
    return broken(fmt::format("segment {} does not check (altered, reordered or cut short)", last));
  // The context was last set up for opening; it must be switched to sealing before sealNext uses
  // it without passing a key.
  if (EVP_EncryptInit_ex(s->ctx.get(), aesGcm(), nullptr, dataKey->data(), nullptr) != 1)
    return Error("seal " + s->path + ": the cipher library failed");
  s->segLen = n;
  s->index = last;
  s->clearDone = static_cast<int64_t>(last * kSegment);
  return SealWriter(std::move(s));
}

Status SealWriter::write(std::string_view clear) {
  State& s = *s_;
  auto in = reinterpret_cast<const unsigned char*>(clear.data());
  size_t n = clear.size();
  // For 150000 bytes and an empty seg, two segments are sealed straight from the input (131072
  // bytes) and 18928 bytes are copied to seg. With exactly 65536 bytes the whole segment waits in
  // seg, as it may turn out to be the last.
  while (n > 0) {
    if (s.segLen == kSegment) {
      // More bytes follow: the segment held back is not the last.
      if (Status st = s.sealNext(s.seg.get(), kSegment, false); !st) return st;
      s.segLen = 0;
    }
    if (s.segLen == 0 && n > kSegment) {
      // Whole segments with more to come are sealed straight from the input.
      if (Status st = s.sealNext(in, kSegment, false); !st) return st;
      in += kSegment;
      n -= kSegment;
      continue;
    }
    const size_t k = std::min(n, kSegment - s.segLen);
    std::memcpy(s.seg.get() + s.segLen, in, k);
    s.segLen += k;
    in += k;
    n -= k;
  }
  return {};
}

Status SealWriter::finish() {
  State& s = *s_;
  // With nothing written, this seals an empty segment, which an empty file needs in order to open.
  // No write may follow: its bytes would land after a segment already sealed as last, and the
  // reader would reject the file.
  if (Status st = s.sealNext(s.seg.get(), s.segLen, true); !st) return st;
  // sealNext has added these bytes to clearDone; leaving segLen as it was would make clearSize
  // count them twice.
  s.segLen = 0;
  return s.flush();
}

int64_t SealWriter::end() const { return s_->off + static_cast<int64_t>(s_->outLen); }

int64_t SealWriter::clearSize() const { return s_->clearDone + static_cast<int64_t>(s_->segLen); }

// ---- reader ----

struct SealReader::State {
  int fd = -1;
  std::string path;
  CipherCtx ctx;
  Layout layout;
  uint64_t next = 0;  // the next segment to open
  std::unique_ptr<unsigned char[]> stored = scratch(kStored);
  std::unique_ptr<unsigned char[]> clear = scratch(kSegment);
  size_t pos = 0, len = 0;  // what is left of the open segment

  // Opens the next segment; false at the end.
  Result<bool> load() {
    if (next >= layout.segments) return false;
    const bool last = next + 1 == layout.segments;
    const size_t n = last ? layout.lastStored : kStored;
    // Segment 2, for instance, starts at 76 + 2 * 65552 = 131180, since the segments before it are
    // full.
    if (Status st = preadAll(fd, stored.get(), n, static_cast<int64_t>(kHeaderSize + next * kStored), path); !st) {
      if (st.error().errnoValue() != 0) return st.error();
      return broken("it is cut short");
    }
    unsigned char nonce[kNonce];
    segmentNonce(next, nonce);
    const unsigned char aad = last ? 1 : 0;
    if (!gcmOpen(ctx.get(), nullptr, nonce, &aad, 1, stored.get(), n - kTag, clear.get()))
      return broken(fmt::format("segment {} does not check (altered, reordered or cut short)", next));
    // The position moves only after the tag has checked. After a failure pos still equals len, so
    // no byte of the bad segment is handed out and a further read tries the same segment again.
    next++;
    pos = 0;
    len = n - kTag;
    return true;
  }
};

SealReader::SealReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
SealReader::~SealReader() = default;
SealReader::SealReader(SealReader&&) noexcept = default;

Result<SealReader> SealReader::open(int fd, int64_t fileSize, const SpoolKey& key, std::string path) {
  auto ctx = newCtx();
  if (!ctx) return ctx.error();
  auto dataKey = openHeader(ctx->get(), fd, key, path);
  if (!dataKey) return dataKey.error();
  auto layout = layoutOf(fileSize);
  if (!layout) return layout.error();
  if (EVP_DecryptInit_ex(ctx->get(), aesGcm(), nullptr, dataKey->data(), nullptr) != 1)
    return Error("open " + path + ": the cipher library failed");
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = std::move(path);
  s->ctx = std::move(*ctx);
  s->layout = *layout;
  return SealReader(std::move(s));
}

Result<std::string_view> SealReader::readView(size_t n) {
  State& s = *s_;
  // A loop, not a single test: the one segment of an empty file opens with no bytes, and only the
  // next load reports the end.
  while (s.pos == s.len) {
    auto more = s.load();
    if (!more) return more.error();
    if (!*more) return std::string_view();
  }
  const size_t k = std::min(n, s.len - s.pos);
  std::string_view v(reinterpret_cast<const char*>(s.clear.get()) + s.pos, k);
  s.pos += k;
  return v;
}

Result<size_t> SealReader::read(char* buf, size_t n) {
  size_t got = 0;
  // Gathers views across segments, so a count below n means the end of the file.
  while (got < n) {
    auto v = readView(n - got);
    if (!v) return v.error();
    if (v->empty()) break;
    std::memcpy(buf + got, v->data(), v->size());
    got += v->size();
  }
  return got;
}

int64_t SealReader::size() const { return s_->layout.clear; }

void SealReader::rewind() {
  // Making pos equal len forces the next read to load segment 0 again; the context still has the
  // data key, so the header is not read a second time.
  s_->next = 0;
  s_->pos = s_->len = 0;
}

}  // namespace tp
