#include "ipp/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <semaphore>

#include "base/child.h"
#include "base/fd.h"
#include "base/log.h"
#include "ipp/raster.h"

namespace tp {

namespace {

constexpr std::string_view kType = "/Type";
// The bytes looked at after "/Type" for the page name.
constexpr size_t kWindow = 12;
// How far into a document the PDF header may begin.
constexpr size_t kPdfHeaderWindow = 1024;
constexpr size_t kReadChunk = 256 * 1024;

// The budget of one qpdf count. Ordinary documents of thousands of pages
// take a fraction of it; a document of hundreds of thousands of pages runs
// out of it and is scanned instead.
ChildLimits qpdfLimits() {
  ChildLimits l;
  l.memoryBytes = int64_t{512} << 20;
  l.cpu = std::chrono::seconds(10);
  l.wall = std::chrono::seconds(30);
  l.outputMax = 64;
  return l;
}

// At most this many qpdf counts run at once, process-wide; a count that
// finds none free within the wall time is scanned instead.
std::counting_semaphore<2>& qpdfSlots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

// qpdf's command-line program, looked up once.
const std::string& qpdfProgram() {
  static const std::string path = [] {
    std::string p = findExecutable("qpdf");
    if (p.empty()) log::warn("pdf page count", {{"err", "qpdf is not installed: pages are counted by a byte scan"}});
    return p;
  }();
  return path;
}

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
  auto buf = std::make_unique<char[]>(kReadChunk);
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

std::optional<std::string> readHead(const std::string& path, size_t n) {
  std::string head;
  if (!readPieces(path, n, [&](std::string_view p) { head.append(p); })) return std::nullopt;
  return head;
}

int scanFile(const std::string& path) {
  PageScan scan;
  if (!readPieces(path, SIZE_MAX, [&](std::string_view p) { scan.feed(p); })) return 0;
  return scan.finish();
}

// What qpdf made of a PDF.
struct QpdfCount {
  int pages = 0;
  bool clean = false;  // read without warnings
};

// The pages of the PDF's page tree as qpdf reads them within its budget;
// none when qpdf could not read it (or is not there, or ran out of its
// budget, or no slot came free in time).
std::optional<QpdfCount> qpdfPages(const std::string& path, std::stop_token stop) {
  const std::string& program = qpdfProgram();
  if (program.empty()) return std::nullopt;
  const ChildLimits limits = qpdfLimits();
  if (!qpdfSlots().try_acquire_for(limits.wall)) {
    log::warn("pdf page count", {{"path", path}, {"err", "too many counts at once"}});
    return std::nullopt;
  }
  // A relative path is made to look like one, so that qpdf cannot take it
  // for an option ("-x") or a file of arguments ("@x").
  const std::string arg = path.starts_with('/') ? path : "./" + path;
  auto run = runChild({program, "--show-npages", arg}, limits, stop);
  qpdfSlots().release();
  if (!run) {
    log::warn("pdf page count", {{"path", path}, log::Attr(run.error().wrap("qpdf: "))});
    return std::nullopt;
  }
  if (run->status >= 128) {
    log::warn("pdf page count", {{"path", path}, {"err", "qpdf: over its memory or processor budget"}});
    return std::nullopt;
  }
  // 0: read cleanly; 3: read with warnings (a damaged file qpdf repaired,
  // or one it could not finish: the count may be short).
  if (run->status != 0 && run->status != 3) return std::nullopt;
  const std::string& out = run->output;
  size_t digits = 0;
  while (digits < out.size() && digits < 10 && out[digits] >= '0' && out[digits] <= '9') digits++;
  if (digits == 0 || digits == 10) return std::nullopt;
  return QpdfCount{std::stoi(out.substr(0, digits)), run->status == 0};
}

int countPdf(const std::string& path, std::stop_token stop) {
  auto q = qpdfPages(path, stop);
  if (q && q->clean) return q->pages;
  int scanned = scanFile(path);
  return q ? std::max(q->pages, scanned) : scanned;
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
  auto head = readHead(path, kPdfHeaderWindow + 4);
  if (!head) return 0;
  DocumentKind kind = sniffDocument(*head);
  if (kind == DocumentKind::Other) kind = kindOfFormat(format);
  switch (kind) {
    case DocumentKind::Pdf:
      return countPdf(path, stop);
    case DocumentKind::PwgRaster:
      return countRasterPages(path, RasterKind::PWG);
    case DocumentKind::AppleRaster:
      return countRasterPages(path, RasterKind::URF);
    case DocumentKind::Other:
      break;
  }
  return 0;
}

}  // namespace tp
