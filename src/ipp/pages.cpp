#include "ipp/pages.h"

#include <fcntl.h>
#include <qpdf/qpdf-c.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "ipp/raster.h"

namespace tp {

namespace {

// The byte scan reads at most this much of a PDF.
constexpr size_t kScanLimit = 64 << 20;

struct QpdfDeleter {
  void operator()(_qpdf_data* q) const {
    // An error left unread is reported on standard error at clean-up.
    while (qpdf_has_error(q)) (void)qpdf_get_error(q);
    qpdf_cleanup(&q);
  }
};
using QpdfOwner = std::unique_ptr<_qpdf_data, QpdfDeleter>;

// The pages of the PDF's page tree, or -1 when qpdf cannot open the file
// or walk its pages (damaged beyond repair, encrypted with a password).
int qpdfPages(const std::string& path) {
  QpdfOwner q(qpdf_init());
  if (!q) return -1;
  // Errors are read from the return codes; nothing goes to standard error.
  qpdf_silence_errors(q.get());
  qpdf_set_suppress_warnings(q.get(), QPDF_TRUE);
  if (qpdf_read(q.get(), path.c_str(), nullptr) & QPDF_ERRORS) return -1;
  int n = qpdf_get_num_pages(q.get());
  return n < 0 ? -1 : n;
}

// The first `limit` bytes of the file; nullopt when it cannot be opened or
// read.
std::optional<std::string> readHead(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  bool ok = true;
  char buf[1 << 16];
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

bool isScanSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

}  // namespace

int scanPdfPages(std::string_view data) {
  constexpr std::string_view kType = "/Type";
  constexpr size_t kWindow = 12;
  int pages = 0;
  for (size_t at = data.find(kType); at != std::string_view::npos; at = data.find(kType, at + kType.size())) {
    std::string_view rest = data.substr(at + kType.size(), kWindow);
    while (!rest.empty() && isScanSpace(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with("/Page") && !rest.starts_with("/Pages")) pages++;
  }
  return pages;
}

int countPages(const std::string& path, std::string_view format) {
  if (format == "application/pdf") {
    if (int n = qpdfPages(path); n >= 0) return n;
    auto head = readHead(path, kScanLimit);
    return head ? scanPdfPages(*head) : 0;
  }
  if (format == "image/pwg-raster") return countRasterPages(path, RasterKind::PWG);
  if (format == "image/urf") return countRasterPages(path, RasterKind::URF);
  return 0;
}

}  // namespace tp
