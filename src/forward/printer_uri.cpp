/*
 * Cuts a printer address into its parts and builds it again from them. The parser works from the
 * outside in: it checks the bytes, takes the scheme up to the first colon, cuts the authority off
 * at the first '/', '?' or '#', and only then looks for userinfo, brackets and port. The first
 * rule broken ends the parse with an Invalid error.
 */
#include "forward/printer_uri.h"

#include <fmt/format.h>

#include "base/format.h"

namespace tp {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Error bad(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse {}: {}", quote(text), why), ErrorKind::Invalid);
}

// Gives nullopt in two cases that only ok tells apart: no port (ok true) and a bad port (ok
// false). At most five characters keep v at 99999 or less, so it cannot overflow before the range
// check; "00080" gives 80, while "000080" is refused for its length.
std::optional<uint16_t> parsePort(std::string_view s, bool& ok) {
  ok = true;
  if (s.empty()) return std::nullopt;  // "host:" means no port
  if (s.size() > 5) {
    ok = false;
    return std::nullopt;
  }
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      return std::nullopt;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) {
    ok = false;
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<PrinterUri> parsePrinterUri(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return bad(text, "invalid character in URI");
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad(text, "missing scheme");
  for (size_t i = 0; i < colon; i++)
    if (!isSchemeChar(text[i], i == 0)) return bad(text, "invalid scheme");
  PrinterUri u;
  u.scheme = asciiLower(text.substr(0, colon));
  std::string_view after = text.substr(colon + 1);
  if (after.substr(0, 2) != "//") return bad(text, "missing host");
  after.remove_prefix(2);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  // The last '@' is the divider, so "a@b@host" gives userinfo "a@b" and host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    u.hasUserinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  bool hasPortText = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad(text, "missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    u.bracketed = true;
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return bad(text, "invalid character after ']' in host");
      portText = tail.substr(1);
      hasPortText = true;
    }
  } else {
    size_t first = authority.find(':');
    // Exactly one colon divides host and port: "h:631" splits, while "fe80::1" stays whole as a
    // host with no port.
    if (first != std::string_view::npos && authority.find(':', first + 1) == std::string_view::npos) {
      u.host = std::string(authority.substr(0, first));
      portText = authority.substr(first + 1);
      hasPortText = true;
    } else {
      // No colon, or several: an IPv6 address written without brackets.
      u.host = std::string(authority);
    }
  }
  // Checked after both branches, so "[]" and ":631" fail here too.
  if (u.host.empty()) return bad(text, "missing host");
  if (hasPortText) {
    bool ok;
    u.port = parsePort(portText, ok);
    if (!ok) return bad(text, fmt::format("invalid port {}", quote(portText)));
  }
  return u;
}

std::string formatHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string PrinterUri::hostPort() const {
  std::string h = bracketed ? "[" + host + "]" : host;
  // An empty port text left port unset, so "h:" comes back as "h".
  if (port) h += ":" + std::to_string(*port);
  return h;
}

std::string PrinterUri::str() const {
  std::string out = scheme + "://";
  // The flag decides, not the text, so the '@' of an empty userinfo survives a rebuild.
  if (hasUserinfo) out += userinfo + "@";
  return out + hostPort() + rest;
}

std::string PrinterUri::redacted() const {
  PrinterUri copy = *this;
  copy.userinfo.clear();
  copy.hasUserinfo = false;
  return copy.str();
}

}  // namespace tp
