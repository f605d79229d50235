// Counting the pages of a stored document, for page allowances and the job
// lists. A document is counted by what it is, not by what the computer
// declared: PDF, PWG raster and Apple raster are recognised by their first
// bytes whatever the format sent with them (application/octet-stream
// included); any other document counts as its declared format says.
//
// Counting is bounded: a hostile PDF cannot make the server use more than
// a little memory or wait long. qpdf's library reads the PDF in one of two
// counting processes that live across documents (ipp/pdf_counter.h), with
// limits on memory, processor time and waiting; what it cannot count within
// them is counted by a byte scan that streams the file through a small
// buffer. Documents are read through spool/document.h: a sealed one is
// counted from its clear bytes, which the counting process gets in memory.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <memory>

#include "ipp/pdf_counter.h"
#include "spool/document.h"

namespace tp {

// What a document's first bytes show it to be.
enum class DocumentKind { Other, Pdf, PwgRaster, AppleRaster };

// The kind of a document from its first bytes (at least 1024 of them when
// the document is that long): PDF when "%PDF-" begins within the first 1024
// bytes (PDF readers accept what some drivers put before the header); PWG
// raster when it starts with "RaS2"; Apple raster when it starts with
// "UNIRAST". Anything else is Other.
DocumentKind sniffDocument(std::string_view head);

// The page count of the document at path (one copy), by its kind, or by
// `format` when its first bytes show none of the kinds above:
//  - PDF ("application/pdf"): the pages of the page tree as qpdf reads them
//    within its budget. When qpdf cannot read it (damaged, encrypted, over
//    budget, the counting program not installed) the whole file is scanned for page objects
//    ("/Type" then "/Page", not "/Pages"), which finds nothing when the page
//    objects sit in compressed object streams; when qpdf read it only with
//    warnings, the larger of its count and the scan's.
//  - PWG raster ("image/pwg-raster") and Apple raster ("image/urf"): the
//    complete page headers found by walking the raster stream (a page cut
//    short still counts).
//  - anything else: 0.
// A file that cannot be read counts 0. Blocks on the disk and on qpdf (up
// to its time limit; less once `stop` is raised): call it from a worker
// thread.
int countPages(const std::string& path, std::string_view format, std::stop_token stop = {});

// countPages in two steps, so that counting overlaps the disk's work on the
// document: start() once its last byte is written (opens it, reads its
// first bytes and hands a PDF to a counting process), finish() after the
// document is synced (the count, as countPages gives it). finish() without
// start() does both.
class PageCount {
 public:
  PageCount(std::string path, std::string format, std::stop_token stop = {})
      : path_(std::move(path)), format_(std::move(format)), stop_(std::move(stop)) {}
  void start();
  int finish();

 private:
  std::string path_;
  std::string format_;
  std::stop_token stop_;
  bool started_ = false;
  std::unique_ptr<DocumentReader> doc_;  // the document; none when it cannot be opened
  DocumentKind kind_ = DocumentKind::Other;
  PdfCounterPool::Pending pending_;  // a PDF's count in a counting process
};

// The byte scan alone, on data in memory (exposed for tests).
int scanPdfPages(std::string_view data);

}  // namespace tp
