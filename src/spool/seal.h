// Sealed files: a document (or any file the spool keeps) encrypted at rest
// with an authenticated cipher, in a stream construction that can be
// written and read a piece at a time.
//
// Format (every number big-endian):
//
//   header, kHeaderSize bytes:
//     magic "\x89SEALED\n" (8), version 1 (1), zero (3), segment size (4),
//     nonce (12), data key sealed with the spool key (32), its tag (16)
//   segments: the clear bytes cut into kSegment pieces, each sealed on its
//     own (AES-256-GCM under the data key) and stored as its cipher text
//     followed by its 16-byte tag; every segment but the last is full, the
//     last holds the rest (0 bytes for an empty file, never more than one
//     segment of nothing).
//
// Each file has its own random data key; the spool key only seals the data
// keys (AES-256-GCM, the header's first 16 bytes as associated data). The
// nonce of segment i is 4 zero bytes then i in 8 bytes, and its associated
// data is one byte, 1 for the last segment and 0 for any other: so a
// changed byte, segments swapped, a segment dropped and a file cut short
// (even at a segment boundary, where the new last segment was sealed as
// not last) all fail the check of some tag.
//
// Threads: a writer or reader belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

// The key that seals the data keys of the spool's files.
struct SpoolKey {
  std::array<unsigned char, 32> bytes{};
};

namespace seal {

inline constexpr std::string_view kMagic{"\x89SEALED\n", 8};
inline constexpr size_t kSegment = 64 * 1024;
inline constexpr size_t kTag = 16;
inline constexpr size_t kHeaderSize = 8 + 1 + 3 + 4 + 12 + 32 + 16;

// Whether a file's first bytes are a sealed file's magic.
bool looksSealed(std::string_view head);

// The disk size of a sealed file of n clear bytes.
int64_t sealedSize(int64_t clear);

// The prefix of every error text about a sealed file that fails a check or
// whose data key does not unwrap; such errors carry the payload Broken.
inline constexpr std::string_view kBroken = "the held document does not decrypt: ";
struct Broken {};

}  // namespace seal

// Seals clear bytes into a file descriptor, from a given offset, with
// pwrite: fresh (a header, then segments) or continuing a sealed file whose
// last segment is opened again (resume). Full segments are written in
// batches of about a MiB; the last one only by finish(), which must be
// called for the file to be readable.
class SealWriter {
 public:
  ~SealWriter();
  SealWriter(SealWriter&&) noexcept;
  SealWriter& operator=(SealWriter&&) = delete;

  // `what` names the file in error texts ("write <what>: <reason>").
  // A new sealed file in fd from offset 0 (the file is empty).
  static Result<SealWriter> fresh(int fd, const SpoolKey& key, std::string what);
  // Continues the sealed file in fd of fileSize bytes: checks its header
  // and last segment (the errors of SealReader) and writes from that
  // segment's start, which is rewritten with the new bytes after it.
  static Result<SealWriter> resume(int fd, int64_t fileSize, const SpoolKey& key, std::string what);

  Status write(std::string_view clear);
  // Seals and writes the last segment and whatever is pending.
  Status finish();
  // The offset just past what the file holds once finish() has run (and,
  // before, past what has been written): the file's length.
  int64_t end() const;
  // The clear bytes the file holds (with what is still pending).
  int64_t clearSize() const;

 private:
  struct State;
  explicit SealWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Reads a sealed file's clear bytes back, a segment at a time, checking
// every tag before a byte of its segment is handed out. Errors of a file
// that does not check start with seal::kBroken and carry seal::Broken:
// "... its key does not unwrap (a different spool key)", "... its header is
// cut short", "... unknown format version N", "... it is cut short",
// "... segment N does not check (altered, reordered or cut short)".
class SealReader {
 public:
  ~SealReader();
  SealReader(SealReader&&) noexcept;
  SealReader& operator=(SealReader&&) = delete;

  // Opens the sealed file of fileSize bytes in fd (the reader borrows fd).
  static Result<SealReader> open(int fd, int64_t fileSize, const SpoolKey& key, std::string path);

  Result<size_t> read(char* buf, size_t n);
  // Up to n clear bytes without a copy: valid until the next call.
  Result<std::string_view> readView(size_t n);
  int64_t size() const;
  void rewind();

 private:
  struct State;
  explicit SealReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tp
