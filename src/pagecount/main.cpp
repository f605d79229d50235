// tarnwey-pagecount: counts the pages of PDF documents for the print server,
// one after another, for as long as the server keeps it running (the
// conversation is in protocol.h). The server starts a few of these so that
// a PDF library's start-up is paid once per process, not once per document,
// and so that whatever a hostile document makes the library do happens
// here, within the limits the server set on this process (memory,
// processor time), never in the server.
//
// Each document gets its own processor budget on top of what the process
// has used so far (the soft RLIMIT_CPU, raised before each document up to
// the hard limit the server set): a document over it ends the process,
// which the server sees and replaces.
//
//   tarnwey-pagecount [--document-cpu=SECONDS]     (default 10)
#include <qpdf/qpdf-c.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pagecount/protocol.h"

namespace {

using tp::pagecount::Answer;
using tp::pagecount::Outcome;

constexpr int kServer = 0;  // the socket to the server is standard input

bool isSeqpacketSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

bool sendText(std::string_view text) {
  for (;;) {
    ssize_t n = ::send(kServer, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(text.size());
  }
}

enum class Received { Document, Nothing, End };

// Waits for the next request. Document: *fd is the document's descriptor
// (or -1 when the request carried none). Any descriptor beyond the first is
// closed.
Received receive(int* fd) {
  *fd = -1;
  char byte[tp::pagecount::kMaxMessage];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{byte, sizeof byte};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(kServer, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Received::Nothing;
  if (n == 0 && msg.msg_controllen == 0) return Received::End;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (*fd < 0) *fd = got;
      else ::close(got);
    }
  }
  return Received::Document;
}

int64_t cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The processor time this document may take: what the process has used,
// rounded up, plus the budget, within the hard limit.
void limitProcessorTime(long documentCpu) {
  rlimit l{};
  if (::getrlimit(RLIMIT_CPU, &l) != 0) return;
  const rlim_t used = static_cast<rlim_t>(cpuMs() / 1000 + 1);
  rlim_t soft = used + static_cast<rlim_t>(documentCpu);
  if (l.rlim_max != RLIM_INFINITY && soft > l.rlim_max) soft = l.rlim_max;
  l.rlim_cur = soft;
  ::setrlimit(RLIMIT_CPU, &l);
}

// Owns the library's handle for one document.
struct Reader {
  qpdf_data q = qpdf_init();
  Reader() {
    qpdf_silence_errors(q);
    qpdf_set_suppress_warnings(q, QPDF_TRUE);
  }
  ~Reader() { qpdf_cleanup(&q); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

// A document up to this size is read into memory whole and parsed from
// there: the library reads a file through stdio with a seek before nearly
// every read, each seek dropping stdio's buffer, which made a small
// document cost several times its parse. A larger one is read from the file.
constexpr off_t kInMemory = off_t{64} << 20;

// The whole of a regular file of at most kInMemory bytes; none otherwise
// (the caller then reads it from the file).
std::optional<std::string> readWhole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kInMemory) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// The pages of the document's page tree, walked (not the count its root
// claims, which a document can state falsely). A large document is read
// through this process's own name for the descriptor, so the server never
// hands over a path.
Answer countPdf(int fd) {
  Answer a;
  // Outlives the library's handle, which reads from it without a copy.
  const std::optional<std::string> bytes = readWhole(fd);
  Reader r;
  if (bytes) {
    if (qpdf_read_memory(r.q, "document", bytes->data(), bytes->size(), nullptr) & QPDF_ERRORS) return a;
  } else {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (qpdf_read(r.q, path.c_str(), nullptr) & QPDF_ERRORS) return a;
  }
  const int pages = qpdf_get_num_pages(r.q);
  if (pages < 0 || qpdf_has_error(r.q)) return a;
  a.pages = pages;
  a.outcome = qpdf_more_warnings(r.q) ? Outcome::Warnings : Outcome::Clean;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  long documentCpu = 10;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    constexpr std::string_view kCpu = "--document-cpu=";
    if (arg.starts_with(kCpu)) {
      documentCpu = std::atol(argv[i] + kCpu.size());
      if (documentCpu > 0) continue;
    }
    std::fprintf(stderr, "usage: tarnwey-pagecount [--document-cpu=SECONDS]\n");
    return 2;
  }
  if (!isSeqpacketSocket(kServer)) {
    std::fprintf(stderr, "tarnwey-pagecount: runs only as a helper of tarnwey-print\n");
    return 2;
  }
  if (!sendText(tp::pagecount::kReady)) return 1;
  for (;;) {
    int fd = -1;
    Received r = receive(&fd);
    if (r == Received::End) return 0;
    if (r == Received::Nothing) return 1;
    Answer a;
    if (fd >= 0) {
      limitProcessorTime(documentCpu);
      a = countPdf(fd);
      ::close(fd);
    }
    a.cpuMs = cpuMs();
    if (!sendText(tp::pagecount::formatAnswer(a))) return 1;
  }
}
