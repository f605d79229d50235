// Reading a held document back from the spool: the one way every reader
// of a stored document (page counting, the printer back-ends, previews)
// opens it, so that how a document is kept on disk is this unit's concern
// alone and no reader ever needs a path to clear bytes.
//
// Threads: a DocumentReader belongs to one thread at a time; openDocument
// may be called from any thread. Every call blocks on the disk: call them
// from worker or background threads, never from an I/O thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace tp {

// A stored document as its clear bytes, streamed.
class DocumentReader : public Reader {
 public:
  // The number of clear bytes the document holds (what a printer is sent).
  virtual int64_t size() const = 0;
  // Starts again from the first byte (a send that is retried).
  virtual Status rewind() = 0;
};

// Opens the document at path for reading. A failure is "open <path>:
// <reason>" (kind NotFound when the file does not exist).
Result<std::unique_ptr<DocumentReader>> openDocument(const std::string& path);

}  // namespace tp
