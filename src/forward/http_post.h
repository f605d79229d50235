// One HTTP(S) POST of an IPP request to a printer through libcurl: the
// encoded message followed by a document streamed from its file. Used by
// the IPP back-end only. Any thread; blocking.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"
#include "base/result.h"

namespace tp {

// The body: head (the encoded IPP message), then, when doc is set, the
// docSize bytes read from it (a held document, from its start).
struct PostBody {
  std::string_view head;
  Reader* doc = nullptr;
  uint64_t docSize = 0;
  std::string docPath;  // for error texts
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// The largest answer read from a printer; more is an error.
inline constexpr size_t kMaxPrinterReply = 4 << 20;

// POSTs body to url with Content-Type application/ipp. No proxy, whatever
// the environment says; the printer's certificate is not verified (printers
// carry self-signed ones); redirects are not followed; only http and https.
// The whole request is bounded by limit and by the stop signal.
//
// Transport failures: "post <shown>: <libcurl's text>", kind Timeout when
// the limit passed, kind Cancelled when the stop signal was raised. A
// document that cannot be read: "read <path>: <reason>". An answer larger
// than kMaxPrinterReply: "printer reply: answer larger than 4 MiB".
// Any HTTP status is returned as a reply, not an error.
Result<HttpReply> postIpp(std::stop_token st, const std::string& url, const std::string& shownURL,
                          const PostBody& body, Duration limit);

}  // namespace tp
