// First-page previews of held documents: a small PNG of a document's first
// page, so that a person at the release screen can tell their documents
// apart. PDFs are drawn by Poppler's pdftoppm in a confined child process
// (memory, processor time and wall time limited, no file it can write, no
// network where the system allows a namespace of its own), fed the
// document's clear bytes through its standard input; PWG and Apple raster
// by our own decoder of their first page. Other formats have none.
//
// Design: a preview is made the first time it is asked for, then kept
// beside its document in the spool (the store deletes it with the
// document) and read from there. At most `makers` previews are made at
// once; a second ask for a preview being made waits for that one. A
// document whose preview could not be made (a hostile PDF over its
// budget, a raster page of an unknown kind) is remembered, so that asking
// again costs nothing; the job itself is left as it is, still printable.
//
// Lock: mu_ guards the makers in use, the jobs being made and the failed
// ones; no rendering or file work happens under it.
//
// Threads: any; get() blocks on the disk and on the renderer (call it from
// a worker thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/result.h"
#include "store/job.h"

namespace tp {

// The longer side of a preview, in pixels, at most.
inline constexpr int kPreviewSide = 400;

// Whether documents of the format (a MIME type) get previews: PDF, PWG
// raster and Apple raster.
bool previewableFormat(std::string_view format);

// Whether a preview of the job may be asked for: its format gets previews
// and it waits to be released (held or failed).
bool mayPreview(const Job& j);

class Previews {
 public:
  struct Options {
    std::string renderer;  // pdftoppm, a full path; empty: found on PATH at first use
    size_t makers = 2;     // previews made at once
    ChildLimits limits;    // of one rendering
  };

  explicit Previews(Options options);
  Previews(const Previews&) = delete;
  Previews& operator=(const Previews&) = delete;

  // The budget of one rendering: 256 MiB of address space, 5 s of
  // processor time, 15 s in all, 4 MiB of picture, confined, no file
  // writes.
  static ChildLimits defaultLimits();
  // The previews the server answers with: two makers, the default budget.
  static Previews& shared();

  // The PNG of the job's first page: the kept one, else made now and kept.
  // Errors: kind NotFound when the job gets none (mayPreview is false, its
  // document is gone, or it could not be made, now or before); Timeout
  // when no maker came free within the renderer's wall time; Cancelled
  // when `stop` was raised.
  Result<std::string> get(const Job& j, std::stop_token stop = {});

  // For tests and benchmarks: makes the preview of a document without
  // keeping it, or remembering a failure (no maker slot is taken).
  Result<std::string> make(const Job& j, std::stop_token stop = {}, ChildOutput* renderer = nullptr);

 private:
  // Waits for a free maker and for no other make of the job; false when
  // none came within the wall time or `stop` was raised.
  Status enter(int64_t id, std::stop_token stop);
  void leave(int64_t id, bool failed);

  const Options opt_;
  std::mutex mu_;
  std::condition_variable_any changed_;  // a maker came free
  size_t busy_ = 0;
  std::set<int64_t> making_;
  std::set<int64_t> failed_;  // made before without success (bounded)
  std::string renderer_;      // found once
};

// Keeping a preview beside its document (preview_file.cpp): the one place
// that knows how a kept preview is written and read back.
// savePreview replaces it whole (mode 0600); loadPreview fails with kind
// NotFound when there is none.
Status savePreview(const std::string& docFile, std::string_view png);
Result<std::string> loadPreview(const std::string& docFile);

}  // namespace tp
