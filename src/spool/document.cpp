/*
 * Gives readers and writers of stored documents one interface over two forms on disk, plain bytes
 * or sealed segments. The form is chosen from what the file already holds: its first bytes are
 * compared with the seal's magic, and only an empty file lets the caller's wish and the installed
 * key decide. Plain files are then served by direct system calls, sealed ones by SealReader and
 * SealWriter. The calls that take no key copy the process-wide one under a mutex, so it has to be
 * installed before they run.
 */
#include "spool/document.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"

namespace tp {
namespace {

constexpr size_t kCheckChunk = 256 * 1024;

std::mutex keyMu;
std::optional<SpoolKey> installedKey;  // under keyMu

// Carries the same payload as a failed decryption, so doesNotDecrypt() answers true for a missing
// key as well.
Error noKey() {
  Error e(std::string(seal::kBroken) + "no spool key is installed");
  e.with(seal::Broken{});
  return e;
}

// The first bytes of the file, as many as there are up to the magic's size.
Result<std::string> headOf(int fd, const std::string& path) {
  // pread leaves the file offset alone, so a PlainDocument made from this descriptor afterwards
  // still reads from byte 0. The loop gathers short reads, and a file shorter than the magic gives
  // a shorter string, not an error.
  std::string head(seal::kMagic.size(), '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t r = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno(errno, "read " + path);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  head.resize(got);
  return head;
}

// A document kept on disk as it came in.
class PlainDocument : public DocumentReader {
 public:
  PlainDocument(UniqueFd fd, int64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::fromErrno(errno, "read " + path_);
    }
  }
  int64_t size() const override { return size_; }
  Status rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return Error::fromErrno(errno, "seek " + path_);
    return {};
  }
  Status check() override { return {}; }
  int clearFd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
  // The length when the document was opened; read() does not consult it and goes on to the file's
  // real end.
  int64_t size_;
  std::string path_;
};

// A sealed document, opened segment by segment as it is read.
class SealedDocument : public DocumentReader {
 public:
  SealedDocument(UniqueFd fd, SealReader reader) : fd_(std::move(fd)), r_(std::move(reader)) {}

  Result<size_t> read(char* buf, size_t n) override { return r_.read(buf, n); }
  // The caller's buffer goes unused here: the view comes from the reader itself, so callers must
  // use the returned view and not look in their buffer.
  Result<std::string_view> readView(char*, size_t n) override { return r_.readView(n); }
  int64_t size() const override { return r_.size(); }
  Status rewind() override {
    r_.rewind();
    return {};
  }
  Status check() override {
    // Starts from the first byte wherever the caller had got to, and rewinds on failure too, so
    // the old read position is lost either way.
    r_.rewind();
    for (;;) {
      auto v = r_.readView(kCheckChunk);
      if (!v) {
        r_.rewind();
        return v.error();
      }
      if (v->empty()) break;
    }
    r_.rewind();
    return {};
  }
  int clearFd() const override { return -1; }

 private:
  // Declared before r_ so that it is destroyed after it, which keeps the borrowed descriptor open
  // for as long as the reader exists.
  UniqueFd fd_;  // owned here, borrowed by r_
  SealReader r_;
};

// Writes at its own position with pwrite, so the offset of the borrowed descriptor neither matters
// nor moves. Plain bytes have no overhead, hence end() and clearSize() are the same number.
class PlainWriter : public DocumentWriter {
 public:
  PlainWriter(int fd, int64_t start, std::string path) : fd_(fd), end_(start), path_(std::move(path)) {}
  Status write(std::string_view clear) override {
    while (!clear.empty()) {
      ssize_t n = ::pwrite(fd_, clear.data(), clear.size(), static_cast<off_t>(end_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno, "write document");
      // Advances by what was really written: with end_ at 100 and 10 bytes to write, a write of 6
      // leaves end_ at 106 and 4 bytes for the next round. After an error, end_ still counts the
      // part that got through.
      end_ += n;
      clear.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Status finish() override { return {}; }
  int64_t end() const override { return end_; }
  int64_t clearSize() const override { return end_; }

 private:
  const int fd_;
  int64_t end_;
  std::string path_;
};

class SealingWriter : public DocumentWriter {
 public:
  explicit SealingWriter(SealWriter w) : w_(std::move(w)) {}
  Status write(std::string_view clear) override { return w_.write(clear); }
  Status finish() override { return w_.finish(); }
  int64_t end() const override { return w_.end(); }
  int64_t clearSize() const override { return w_.clearSize(); }

 private:
  SealWriter w_;
};

}  // namespace

void useSpoolKey(std::optional<SpoolKey> key) {
  std::lock_guard lock(keyMu);
  installedKey = key;
}

std::optional<SpoolKey> spoolKey() {
  std::lock_guard lock(keyMu);
  return installedKey;
}

bool doesNotDecrypt(const Error& e) {
  // Follows the chain of causes, so the payload is found even when callers have wrapped the error
  // in their own.
  for (const Error* at = &e; at; at = at->cause())
    if (at->payload<seal::Broken>()) return true;
  return false;
}

Result<std::unique_ptr<DocumentReader>> openDocument(const std::string& path) { return openDocument(path, spoolKey()); }

Result<std::unique_ptr<DocumentReader>> openDocument(const std::string& path, const std::optional<SpoolKey>& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) < 0) return Error::fromErrno(errno, "stat " + path);
  auto head = headOf(fd.get(), path);
  if (!head) return head.error();
  if (!seal::looksSealed(*head))
    return std::unique_ptr<DocumentReader>(std::make_unique<PlainDocument>(std::move(fd), info.st_size, path));
  // Tested only once the file is known to be sealed, so plain documents open without a key.
  if (!key) return noKey();
  auto r = SealReader::open(fd.get(), info.st_size, *key, path);
  if (!r) return r.error();
  return std::unique_ptr<DocumentReader>(std::make_unique<SealedDocument>(std::move(fd), std::move(*r)));
}

Result<std::unique_ptr<DocumentWriter>> openDocumentWriter(int fd, const std::string& path, bool seal) {
  struct stat info {};
  if (::fstat(fd, &info) < 0) return Error::fromErrno(errno, "stat " + path);
  const std::optional<SpoolKey> key = spoolKey();
  // Only an empty file can change form here; below, a file with content keeps the form it has, so
  // one document never mixes plain and sealed bytes.
  if (info.st_size == 0) {
    if (!seal || !key) return std::unique_ptr<DocumentWriter>(std::make_unique<PlainWriter>(fd, 0, path));
    auto w = SealWriter::fresh(fd, *key, "document");
    if (!w) return w.error();
    return std::unique_ptr<DocumentWriter>(std::make_unique<SealingWriter>(std::move(*w)));
  }
  auto head = headOf(fd, path);
  if (!head) return head.error();
  if (!seal::looksSealed(*head))
    return std::unique_ptr<DocumentWriter>(std::make_unique<PlainWriter>(fd, info.st_size, path));
  if (!key) return noKey();
  auto w = SealWriter::resume(fd, info.st_size, *key, "document");
  if (!w) return w.error();
  return std::unique_ptr<DocumentWriter>(std::make_unique<SealingWriter>(std::move(*w)));
}

Result<UniqueFd> clearDescriptor(DocumentReader& doc) {
  if (doc.clearFd() >= 0) {
    UniqueFd dup(::fcntl(doc.clearFd(), F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) return Error::fromErrno(errno, "dup");
    return dup;
  }
  UniqueFd mem(::memfd_create("document", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem.valid()) return Error::fromErrno(errno, "memfd");
  if (Status st = doc.rewind(); !st) return st.error();
  char scratch[kCheckChunk > 65536 ? 65536 : kCheckChunk];
  for (;;) {
    auto v = doc.readView(scratch, sizeof scratch);
    if (!v) return v.error();
    if (v->empty()) break;
    if (Status st = writeAll(mem.get(), *v, "memfd"); !st) return st.error();
  }
  // The seals come after the copy because F_SEAL_WRITE would refuse the writes above. F_SEAL_SEAL
  // then fixes the set of seals itself.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return Error::fromErrno(errno, "memfd");
  return mem;
}

Status writeSealedFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::optional<SpoolKey> key = spoolKey();
  if (!key) return noKey();
  auto tmp = createTempBeside(path, mode);
  if (!tmp) return tmp.error();
  // Holds the first failure: each later step runs or reports only while st is good, so the rename
  // happens only after the bytes are written, finished, synced and closed. Until then, path keeps
  // its old content.
  Status st;
  {
    auto w = SealWriter::fresh(tmp->fd.get(), *key, tmp->path);
    st = w ? w->write(bytes) : Status(w.error());
    if (st) st = w->finish();
  }
  if (st && ::fsync(tmp->fd.get()) != 0) st = Error::fromErrno(errno, "sync " + tmp->path);
  // The close is made even after a failure, but its own error counts only when nothing failed
  // earlier.
  if (tmp->fd.close() != 0 && st) st = Error::fromErrno(errno, "close " + tmp->path);
  if (st && ::rename(tmp->path.c_str(), path.c_str()) != 0) st = Error::fromErrno(errno, "rename " + path);
  if (!st) {
    ::unlink(tmp->path.c_str());
    return st;
  }
  // The rename has already happened here, so an error from this sync means the new content is in
  // place but may not survive a crash.
  return syncDir(dirName(path));
}

Result<std::string> readSealedFile(const std::string& path) {
  auto doc = openDocument(path);
  if (!doc) return doc.error();
  return readAll(**doc, static_cast<size_t>((*doc)->size()) + 1);
}

}  // namespace tp
