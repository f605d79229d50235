#include "forward/http_post.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tp {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const PostBody* body = nullptr;
  size_t headPos = 0;
  uint64_t docLeft = 0;
  std::string readError;  // set when the document could not be read
  std::string reply;
  bool replyTooLarge = false;
  std::stop_token stop;
  bool stopped = false;
};

size_t readBody(char* buf, size_t size, size_t nitems, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t want = size * nitems;
  size_t given = 0;
  if (t->headPos < t->body->head.size()) {
    given = std::min(want, t->body->head.size() - t->headPos);
    std::memcpy(buf, t->body->head.data() + t->headPos, given);
    t->headPos += given;
  }
  while (given < want && t->docLeft > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - given, t->docLeft));
    ssize_t n = ::read(t->body->docFd, buf + given, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      t->readError = Error::fromErrno(errno, "read " + t->body->docPath).message();
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
      t->readError = fmt::format("read {}: file ended early", t->body->docPath);
      return CURL_READFUNC_ABORT;
    }
    given += static_cast<size_t>(n);
    t->docLeft -= static_cast<uint64_t>(n);
  }
  return given;
}

size_t writeReply(char* data, size_t size, size_t nmemb, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t n = size * nmemb;
  if (t->reply.size() + n > kMaxPrinterReply) {
    t->replyTooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->reply.append(data, n);
  return n;
}

int onProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ctx);
  if (t->stop.stop_requested()) {
    t->stopped = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

Result<HttpReply> postIpp(std::stop_token st, const std::string& url, const std::string& shownUrl,
                          const PostBody& body, Duration limit) {
  initCurlOnce();
  if (st.stop_requested()) return Error(fmt::format("post {}: operation cancelled", shownUrl), ErrorKind::Cancelled);
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Error(fmt::format("post {}: cannot make an HTTP client", shownUrl));
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Content-Type: application/ipp"));
  if (!headers) return Error(fmt::format("post {}: out of memory", shownUrl));

  Transfer t;
  t.body = &body;
  t.docLeft = body.docFd >= 0 ? body.docSize : 0;
  t.stop = st;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.head.size() + t.docLeft));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeReply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Printers sit on the local network: never through a proxy, whatever the
  // environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Printers carry self-signed certificates.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (!t.readError.empty()) return Error(t.readError);
    if (t.replyTooLarge) return Error("printer reply: answer larger than 4 MiB", ErrorKind::Invalid);
    if (t.stopped || rc == CURLE_ABORTED_BY_CALLBACK)
      return Error(fmt::format("post {}: operation cancelled", shownUrl), ErrorKind::Cancelled);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error(fmt::format("post {}: {}", shownUrl, why),
                 rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
  }
  HttpReply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.reply);
  return out;
}

}  // namespace tp
