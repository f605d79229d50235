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

// Reads the file through one buffer, handing each piece to fn; false when
// it cannot be opened or read.
template <class Fn>
bool readPieces(const std::string& path, size_t limit, Fn fn) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);  // read into, never cleared
  size_t total = 0;
  bool ok = true;
  while (total < limit) {
    ssize_t n = ::read(fd.get(), buf.get(), std::min(kReadChunk, limit - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    fn(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return ok;
}

// The first n bytes of the open document (fewer when it is shorter).
std::optional<std::string> readHead(int fd, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, head.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  head.resize(got);
  return head;
}

int scanFile(const std::string& path) {
  PageScan scan;
  if (!readPieces(path, SIZE_MAX, [&](std::string_view p) { scan.feed(p); })) return 0;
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
  doc_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!doc_.valid()) return;
  auto head = readHead(doc_.get(), kPdfHeaderWindow + 4);
  if (!head) {
    doc_.close();
    return;
  }
  kind_ = sniffDocument(*head);
  if (kind_ == DocumentKind::Other) kind_ = kindOfFormat(format_);
  if (kind_ == DocumentKind::Pdf) pending_ = PdfCounterPool::shared().start(doc_.get(), path_, stop_);
}

int PageCount::finish() {
  if (!started_) start();
  if (!doc_.valid()) return 0;
  switch (kind_) {
    case DocumentKind::Pdf: {
      std::optional<PdfCount> q = pending_.result();
      if (q && q->clean) return q->pages;
      int scanned = scanFile(path_);
      return q ? std::max(q->pages, scanned) : scanned;
    }
    case DocumentKind::PwgRaster:
      return countRasterPages(path_, RasterKind::PWG);
    case DocumentKind::AppleRaster:
      return countRasterPages(path_, RasterKind::URF);
    case DocumentKind::Other:
      break;
  }
  return 0;
}

}  // namespace tp
