// Printer addresses: the small part of RFC 3986 that printer URIs use.
//
// A printer URI is scheme://[userinfo@]host[:port][/path][?query][#fragment]
// with the host a name, an IPv4 address or a bracketed IPv6 address. The
// parser keeps every part as written so that a URI can be rebuilt with
// only its scheme or port changed. Any thread; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

struct PrinterUri {
  std::string scheme;    // lower case
  std::string userinfo;  // without the '@'; empty when none
  bool hasUserinfo = false;
  std::string host;      // without brackets
  bool bracketed = false;  // the host was written in brackets (IPv6)
  std::optional<uint16_t> port;
  std::string rest;      // path, query and fragment as written ("" or "/...")

  // host[:port] as written in the URI: brackets kept, no port when none.
  std::string hostPort() const;
  // The URI rebuilt from its parts.
  std::string str() const;
  // The URI without its userinfo, for error texts and logs.
  std::string redacted() const;
};

// Parses an absolute URI with an authority. Errors (kind Invalid): no
// scheme, no "//", an empty host, an unclosed bracket, a port that is not
// a decimal number up to 65535, or a control character or space anywhere.
Result<PrinterUri> parsePrinterUri(std::string_view text);

// host:port with an IPv6 host (one holding ':') put in brackets.
std::string formatHostPort(std::string_view host, uint16_t port);

}  // namespace tp
