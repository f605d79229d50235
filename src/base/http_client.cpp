/*
 * Performs HTTP requests with libcurl and turns each outcome into an HttpAnswer or an Error. send
 * prepares an easy handle and a Transfer on its stack; while curl_easy_perform runs, libcurl calls
 * readBody, onHeader, onBody and onProgress, which find that Transfer through their void pointer
 * and leave there the answer or the reason for stopping. send then reads those notes before
 * libcurl's own result code. Concurrent requests have the share handle in common, so a client must
 * outlive its running sends.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace tp {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Clients may be constructed on several threads; call_once makes the others wait until the global
// set-up is finished.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The notes between one send and its callbacks. req is borrowed, so the request must stay alive
// until the transfer ends.
struct Transfer {
  const HttpRequest* req = nullptr;
  size_t bodyPos = 0;
  // Bytes still owed by bodyReader; it starts at bodySize and reaches 0 when the body is complete.
  uint64_t readerLeft = 0;
  std::optional<Error> readError;
  HttpAnswer answer;
  size_t limit = 0;
  bool limitKnown = false;
  bool overMax = false;
  std::stop_token stop;
  bool stopped = false;
};

size_t readBody(char* buf, size_t size, size_t nitems, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t want = size * nitems;
  const HttpRequest& r = *t->req;
  if (r.bodyReader) {
    size_t given = 0;
    // A reader may give less than asked, so it is called until the buffer is full or nothing is
    // owed. A return of 0 tells libcurl that the body has ended.
    while (given < want && t->readerLeft > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - given, t->readerLeft));
      auto n = r.bodyReader(buf + given, chunk);
      if (!n) {
        t->readError = n.error();
        return CURL_READFUNC_ABORT;
      }
      // Passing this 0 on would end the body short of the size already announced to the server.
      if (*n == 0) {
        t->readError = Error("body ended early");
        return CURL_READFUNC_ABORT;
      }
      given += *n;
      t->readerLeft -= *n;
    }
    return given;
  }
  size_t given = std::min(want, r.body.size() - t->bodyPos);
  std::memcpy(buf, r.body.data() + t->bodyPos, given);
  t->bodyPos += given;
  return given;
}

// libcurl hands over one header line at a time, without a terminating null, and takes any return
// other than n as a failure.
size_t onHeader(char* data, size_t size, size_t nitems, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts the answer anew.
    t->answer.headers.clear();
    t->answer.statusLine.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = trimSpace(line.substr(sp + 1));
      long code = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
      // A missing reason is filled in from the table: "HTTP/2 503" gives "503 Service
      // Unavailable". For a code the table lacks, the number stands alone, without a trailing
      // space.
      std::string_view reason = trimSpace(rest.substr(i));
      if (reason.empty()) reason = httpStatusText(code);
      t->answer.statusLine = fmt::format("{} {}", code, reason);
      if (reason.empty()) t->answer.statusLine = std::to_string(code);
    }
    return n;
  }
  // The blank line that ends the headers has no colon and is passed over. Only the first colon
  // splits, so a value may contain more.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t->answer.headers.emplace_back(asciiLower(trimSpace(line.substr(0, colon))),
                                   std::string(trimSpace(line.substr(colon + 1))));
  return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t n = size * nmemb;
  if (!t->limitKnown) {
    long status = 0;
    // The status is known by the time the first body bytes arrive.
    for (const char* p = t->answer.statusLine.c_str(); *p >= '0' && *p <= '9'; ++p) status = status * 10 + (*p - '0');
    // Asked once per transfer, at the first body bytes. An empty maxBody means a limit of 0, so
    // any body byte is too many.
    t->limit = t->req->maxBody ? t->req->maxBody(status) : 0;
    t->limitKnown = true;
  }
  // With a limit of 10 and 8 bytes held, room is 2: of a 5-byte chunk 2 are kept and the transfer
  // stops. The inner min keeps the unsigned subtraction from wrapping.
  size_t room = t->limit - std::min(t->limit, t->answer.body.size());
  if (n > room) {
    t->answer.body.append(data, room);
    t->overMax = true;
    return 0;  // stops the transfer with a write error
  }
  t->answer.body.append(data, n);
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

// The share handle: name look-ups, TLS sessions and the connection cache,
// each guarded by a lock of its own as libcurl asks.
struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // libcurl names the kind of data, which picks the mutex, so name look-ups do not wait for the
  // connection cache.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Share*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Share*>(p)->locks[d].unlock(); }
};

HttpClient::HttpClient() : share_(std::make_unique<Share>()) {
  // The global set-up has to come before any other libcurl call.
  initCurlOnce();
  share_->sh = curl_share_init();
  if (!share_->sh) return;  // requests then go without sharing
  curl_share_setopt(share_->sh, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share_->sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  // The raw pointer stays valid because the Share lives on the heap and the client cannot be
  // copied.
  curl_share_setopt(share_->sh, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
  // Runs while share_ still exists, as the clean-up itself may call the lock functions.
  if (share_->sh) curl_share_cleanup(share_->sh);
}

std::string HttpAnswer::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

Result<HttpAnswer> HttpClient::send(std::stop_token st, const HttpRequest& r) const {
  if (st.stop_requested()) return Error("operation cancelled", ErrorKind::Cancelled);
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Error("cannot make an HTTP client");
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [k, v] : r.headers) {
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure the old list is untouched and headers still frees it. On success next is the head
    // of the list, the same pointer from the second header on, so ownership is released before the
    // reset; a plain reset would free the list it is meant to keep.
    if (!next) return Error("out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.req = &r;
  t.readerLeft = r.bodyReader ? r.bodySize : 0;
  t.stop = st;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Rounded up and at least 1, since libcurl reads a timeout of 0 as no limit: 300 microseconds
  // become 1 ms.
  auto ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(r.limit).count()));

  CURL* c = easy.get();
  if (share_->sh) curl_easy_setopt(c, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // With POST set and no post fields given, libcurl pulls the body through readBody. The size is
  // announced beforehand, and CUSTOMREQUEST changes only the method word, so a PUT travels the
  // same way.
  if (r.hasBody || r.bodyReader) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_off_t size = r.bodyReader ? static_cast<curl_off_t>(r.bodySize) : static_cast<curl_off_t>(r.body.size());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Never through a proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!r.verifyPeer) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  // Progress calls are off by default; without this line onProgress would not run and a raised
  // stop signal would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (r.bodyReader) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

  CURLcode rc = curl_easy_perform(c);
  // When onBody cut the answer and the request allows that, libcurl's write error is expected and
  // the shortened answer is returned below.
  if (rc != CURLE_OK && !(t.overMax && !r.failOverMax)) {
    // Tested before cancellation, because an abort from readBody also yields
    // CURLE_ABORTED_BY_CALLBACK and would otherwise be reported as cancelled.
    if (t.readError) return *t.readError;
    if (t.overMax) return Error(fmt::format("answer larger than {} bytes", t.limit), ErrorKind::Invalid);
    if (t.stopped || rc == CURLE_ABORTED_BY_CALLBACK) return Error("operation cancelled", ErrorKind::Cancelled);
    // errbuf holds the more detailed text but may be empty, in which case the general text for the
    // code serves.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
  }
  HttpAnswer out = std::move(t.answer);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.cut = t.overMax;
  // Reached when onHeader stored no status line, for instance one without a space; it is rebuilt
  // from the code.
  if (out.statusLine.empty()) {
    std::string_view text = httpStatusText(out.status);
    out.statusLine = text.empty() ? std::to_string(out.status) : fmt::format("{} {}", out.status, text);
  }
  return out;
}

// The views point at string literals and stay valid for the whole run. The empty answer for an
// unlisted code makes the callers above write the bare number.
std::string_view httpStatusText(long status) {
  static const std::pair<long, std::string_view> table[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : table)
    if (code == status) return text;
  return "";
}

}  // namespace tp
