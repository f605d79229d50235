#include "ipp/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "ipp/pdf_counter.h"
#include "ipp/raster.h"
#include "spool/document.h"

namespace tp {

namespace {

constexpr std::string_view kType = "/Type";
// The bytes looked at after "/Type" for the page name.
constexpr size_t kWindow = 12;
// How far into a document the PDF header may begin.
constexpr size_t kPdfHeaderWindow = 1024;
constexpr size_t kReadChunk = 256 * 1024;

bool isScanSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The byte scan, fed in pieces: counts "/Type" followed (after white space,
// within 12 bytes) by "/Page" but not "/Pages". Keeps only the last bytes
// of a piece, whose "/Type" may continue in the next.
class PageScan {
 public:
  void feed(std::string_view piece) {
    pending_.append(piece);
    consume(false);
  }
  int finish() {
    consume(true);
    return pages_;
  }

 private:
  void consume(bool atEnd) {
    constexpr size_t kContext = kType.size() + kWindow;
    // A "/Type" starting before `ready` has all its bytes here.
    const size_t ready = atEnd ? pending_.size() : pending_.size() - std::min(pending_.size(), kContext - 1);
    std::string_view data = pending_;
    for (size_t at = data.find(kType); at != std::string_view::npos && at < ready;
         at = data.find(kType, at + kType.size())) {
      std::string_view rest = data.substr(at + kType.size(), kWindow);
      while (!rest.empty() && isScanSpace(rest.front())) rest.remove_prefix(1);
      if (rest.starts_with("/Page") && !rest.starts_with("/Pages")) pages_++;
    }
    pending_.erase(0, ready);
  }

  std::string pending_;
  int pages_ = 0;
};

// Reads the document from its start through one buffer, handing each piece
// to fn; false when it cannot be read.
template <class Fn>
bool readPieces(DocumentReader& doc, Fn fn) {
  if (!doc.rewind()) return false;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);  // read into, never cleared
  for (;;) {
    auto got = doc.readView(buf.get(), kReadChunk);
    if (!got) return false;
    if (got->empty()) return true;
    fn(*got);
  }
}

// The first n bytes of the document (fewer when it is shorter), read from
// its start; it is left at its start again.
std::optional<std::string> readHead(DocumentReader& doc, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = doc.read(head.data() + got, n - got);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    got += *r;
  }
  head.resize(got);
  if (!doc.rewind()) return std::nullopt;
  return head;
}

int scanDocument(DocumentReader& doc) {
  PageScan scan;
  if (!readPieces(doc, [&](std::string_view p) { scan.feed(p); })) return 0;
  return scan.finish();
}

DocumentKind kindOfFormat(std::string_view format) {
  if (format == "application/pdf") return DocumentKind::Pdf;
  if (format == "image/pwg-raster") return DocumentKind::PwgRaster;
  if (format == "image/urf") return DocumentKind::AppleRaster;
  return DocumentKind::Other;
}

}  // namespace

DocumentKind sniffDocument(std::string_view head) {
  if (head.starts_with("RaS2")) return DocumentKind::PwgRaster;
  if (head.starts_with("UNIRAST")) return DocumentKind::AppleRaster;
  if (head.substr(0, kPdfHeaderWindow + 4).find("%PDF-") < kPdfHeaderWindow) return DocumentKind::Pdf;
  return DocumentKind::Other;
}

int scanPdfPages(std::string_view data) {
  PageScan scan;
  scan.feed(data);
  return scan.finish();
}

int countPages(const std::string& path, std::string_view format, std::stop_token stop) {
  return PageCount(path, std::string(format), std::move(stop)).finish();
}

void PageCount::start() {
  started_ = true;
  auto doc = openDocument(path_);
  if (!doc) return;
  auto head = readHead(**doc, kPdfHeaderWindow + 4);
  if (!head) return;
  doc_ = std::move(*doc);
  kind_ = sniffDocument(*head);
  if (kind_ == DocumentKind::Other) kind_ = kindOfFormat(format_);
  if (kind_ != DocumentKind::Pdf) return;
  // The counting process gets the clear bytes, never a path.
  auto clear = clearDescriptor(*doc_);
  if (clear) pending_ = PdfCounterPool::shared().start(clear->get(), path_, stop_);
}

int PageCount::finish() {
  if (!started_) start();
  if (!doc_) return 0;
  switch (kind_) {
    case DocumentKind::Pdf: {
      std::optional<PdfCount> q = pending_.result();
      if (q && q->clean) return q->pages;
      int scanned = scanDocument(*doc_);
      return q ? std::max(q->pages, scanned) : scanned;
    }
    case DocumentKind::PwgRaster:
      return doc_->rewind() ? countRasterPages(*doc_, RasterKind::PWG) : 0;
    case DocumentKind::AppleRaster:
      return doc_->rewind() ? countRasterPages(*doc_, RasterKind::URF) : 0;
    case DocumentKind::Other:
      break;
  }
  return 0;
}

}  // namespace tp
