// A blocking HTTP/1.1 client for API tests that shows exactly what went
// over the wire: each request is sent as written (so a test can understate
// a length or send a chunked body) on its own connection, from a chosen
// loopback address, and the answer is read to the end.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tp::test {

struct WireReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without regard to case); "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// Sends raw bytes to 127.0.0.1:port from `from` (another 127.x address
// makes the request come from another client) and reads one answer; the
// connection is closed after it. nullopt when nothing sensible came back
// within the limit.
std::optional<WireReply> sendRaw(int port, std::string_view raw, const std::string& from = "127.0.0.1",
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// A request with Host, Content-Length (for a body or a POST) and
// "Connection: close" filled in; `headers` come first, in order.
std::string buildRequest(std::string_view method, std::string_view target, int port,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         bool withLength = true);

}  // namespace tp::test
