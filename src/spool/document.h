// Reading a held document back from the spool: the one way every reader
// of a stored document (page counting, the printer back-ends, previews)
// opens it, so that how a document is kept on disk is this unit's concern
// alone and no reader ever needs a path to clear bytes.
//
// A document is kept sealed (spool/seal.h: encrypted with its own data
// key, which the spool key seals) when it was written with sealing on, and
// as it came in otherwise (every document written before sealing existed).
// Readers cannot tell the two apart: a sealed document reads as its clear
// bytes.
//
// The spool key of this process is installed once at start-up
// (useSpoolKey), before any document is read or written; the calls without
// a key argument use it.
//
// Threads: a DocumentReader or DocumentWriter belongs to one thread at a
// time; the functions may be called from any thread. Every call blocks on
// the disk: call them from worker or background threads, never from an
// I/O thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/io.h"
#include "base/result.h"
#include "spool/seal.h"

namespace tp {

// A stored document as its clear bytes, streamed.
class DocumentReader : public Reader {
 public:
  // The number of clear bytes the document holds (what a printer is sent).
  virtual int64_t size() const = 0;
  // Starts again from the first byte (a send that is retried).
  virtual Status rewind() = 0;
  // Reads the whole document once, checking every sealed segment, and
  // starts again from the first byte: so that a document that does not
  // decrypt is found before a byte of it goes anywhere. Nothing to do for
  // a document kept as it came in.
  virtual Status check() = 0;
  // The open file when it holds the clear bytes as they are (a document
  // kept unsealed), for a reader that wants a descriptor; -1 when sealed.
  virtual int clearFd() const = 0;
};

// Installs (or, with none, removes) the spool key that openDocument,
// openDocumentWriter and the sealed small files use. Call it at start-up
// before any of them; tests install their own.
void useSpoolKey(std::optional<SpoolKey> key);
// The key installed, or none.
std::optional<SpoolKey> spoolKey();

// Opens the document at path for reading. A failure is "open <path>:
// <reason>" (kind NotFound when the file does not exist), or, for a sealed
// document that does not check or whose key does not unwrap (the wrong
// spool key, or none), "the held document does not decrypt: <why>" with
// the payload seal::Broken.
Result<std::unique_ptr<DocumentReader>> openDocument(const std::string& path);
Result<std::unique_ptr<DocumentReader>> openDocument(const std::string& path, const std::optional<SpoolKey>& key);

// A descriptor of the document's clear bytes from their start, for a
// reader in another process (the page counter): the document's own file
// when it is kept as it came in, and otherwise an anonymous file in memory
// (memfd, sealed against any change) filled from the reader, which never
// reaches the disk but through swap. Reads the document from its start
// and leaves it at its end. Errors: the reader's, or the memory file's
// ("memfd: <reason>").
Result<UniqueFd> clearDescriptor(DocumentReader& doc);

// Whether an error says that a document does not decrypt (it or an error
// it wraps carries seal::Broken).
bool doesNotDecrypt(const Error& e);

// Appends clear bytes to a document file open for writing (fd, borrowed).
class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  virtual Status write(std::string_view clear) = 0;
  // Writes whatever is held back (the sealed last segment): the document
  // is complete on disk, not yet synced, once it returns.
  virtual Status finish() = 0;
  // How long the file is (written so far; after finish, its length).
  virtual int64_t end() const = 0;
  // The clear bytes the document holds, what was just written included.
  virtual int64_t clearSize() const = 0;
};

// A writer that continues the document in fd (open read-write, not in
// append mode): an empty file becomes a sealed document when `seal` is set
// and a key is installed, and one kept as it came in otherwise; a sealed
// document goes on sealed (its last segment checked and opened again,
// whatever `seal` says); an unsealed one goes on unsealed. Errors: a read
// of the file, a sealed document that does not check or with no key.
Result<std::unique_ptr<DocumentWriter>> openDocumentWriter(int fd, const std::string& path, bool seal);

// Small files the spool keeps beside a document (a first-page preview):
// writeSealedFile replaces path whole and crash-safely (a fresh temporary
// file beside it with mode from the first byte, synced, renamed, folder
// synced) with bytes sealed under the installed key (error when none is
// installed); readSealedFile gives the clear bytes back, and reads a file
// that is not sealed as it is, with the errors of openDocument.
Status writeSealedFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);
Result<std::string> readSealedFile(const std::string& path);

}  // namespace tp
