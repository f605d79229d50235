#include "forward/http_post.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/http_client.h"
#include "spool/document.h"

namespace tp {

namespace {

// Printers share one client: its connections and name look-ups are reused.
const HttpClient& printerClient() {
  static const HttpClient client;
  return client;
}

}  // namespace

Result<HttpReply> postIpp(std::stop_token st, const std::string& url, const std::string& shownURL,
                          const PostBody& body, Duration limit) {
  size_t headPos = 0;
  std::optional<Error> readError;  // the document could not be read
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/ipp"}};
  r.bodySize = body.head.size() + (body.doc ? body.docSize : 0);
  r.bodyReader = [&](char* buf, size_t n) -> Result<size_t> {
    if (headPos < body.head.size()) {
      size_t k = std::min(n, body.head.size() - headPos);
      body.head.copy(buf, k, headPos);
      headPos += k;
      return k;
    }
    auto got = body.doc->read(buf, n);
    if (!got) {
      // A document that does not decrypt says so as it is; any other
      // failure names the file.
      readError = got.error().message().starts_with("read ") || doesNotDecrypt(got.error())
                      ? got.error()
                      : got.error().wrap("read " + body.docPath + ": ");
      return *readError;
    }
    if (*got == 0) readError = Error(fmt::format("read {}: file ended early", body.docPath));
    return *got;
  };
  r.limit = limit;
  r.maxBody = [](long) -> size_t { return kMaxPrinterReply; };
  r.failOverMax = true;
  // Printers carry self-signed certificates.
  r.verifyPeer = false;

  auto answer = printerClient().send(st, r);
  if (!answer) {
    const Error& e = answer.error();
    if (readError) return *readError;
    if (e.kind() == ErrorKind::Invalid) return Error("printer reply: answer larger than 4 MiB", ErrorKind::Invalid);
    if (e.kind() == ErrorKind::Cancelled)
      return Error(fmt::format("post {}: operation cancelled", shownURL), ErrorKind::Cancelled);
    return Error(fmt::format("post {}: {}", shownURL, e.message()), e.kind());
  }
  return HttpReply{answer->status, std::move(answer->body)};
}

}  // namespace tp
