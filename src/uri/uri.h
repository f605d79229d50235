// Addresses: the one URI type of the program (printers, the portal, the
// directory, the public address, a browser's Origin) and the one
// percent-decoder.
//
// Parsing follows RFC 3986 through Boost.URL, which is compiled in uri.cpp
// for the whole program: other units may include Boost.URL headers and use
// it directly, but must not include boost/url/src.hpp again. This header
// keeps Boost out of the many files that include it.
//
// Values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

class Uri {
 public:
  // Parses an absolute hierarchical URI ("scheme:/..." or
  // "scheme://authority..."). Spaces, non-ASCII letters and the like in the
  // path, query and fragment are taken as if percent-encoded, as people
  // type them; the scheme and the authority must be plain URI text. Fails
  // (kind Invalid) when the text is not such a URI, holds a control
  // character, has a port outside 1-65535, or a host that decodes to
  // something other than UTF-8 text without control characters. An empty
  // host is not an error here ("ldap:///", "ipp:///queue").
  static Result<Uri> parse(std::string_view text);

  // The URI as parsed, with the characters typed into the path, query and
  // fragment percent-encoded and the scheme in lower case.
  const std::string& str() const { return text_; }
  // Lower case: "ipp".
  const std::string& scheme() const { return scheme_; }
  // Whether there is a "//" authority.
  bool hasAuthority() const { return hasAuthority_; }
  // Percent-decoded; an IPv6 address without its brackets; empty when none.
  const std::string& host() const { return host_; }
  // The host was an IP address in brackets ("[fe80::1]").
  bool ipv6() const { return ipv6_; }
  // nullopt when the URI gives none ("h" or "h:").
  std::optional<uint16_t> port() const { return port_; }
  // The port, or the usual port of the scheme (ipp and ipps 631, http 80,
  // https 443, socket 9100, ldap 389, ldaps 636); nullopt when neither.
  std::optional<uint16_t> portOrDefault() const;
  // Host and port as written, brackets kept: "[fe80::1]:631", "h%2Dx".
  const std::string& hostPort() const { return hostPort_; }
  // Path and query, percent-encoded: "/ipp/print?x=1"; may be empty.
  const std::string& target() const { return target_; }
  bool hasUserinfo() const { return hasUserinfo_; }

  // Copies with one part changed. The scheme must be a valid scheme.
  Uri withScheme(std::string_view scheme) const;
  Uri withPort(uint16_t port) const;
  Uri withoutUserinfo() const;
  // The URI without its user information, for error texts and logs.
  std::string redacted() const { return withoutUserinfo().str(); }

 private:
  std::string text_, scheme_, host_, hostPort_, target_;
  std::optional<uint16_t> port_;
  bool hasAuthority_ = false, hasUserinfo_ = false, ipv6_ = false;

  friend struct UriBuilder;
};

// The address of a configured printer as the back-ends take it: scheme
// ipp, ipps, http or https (the IPP client) or socket (raw port 9100), with
// a host. The configuration accepts exactly what this accepts, so every
// accepted printer can be reached. Error texts (kind Invalid):
//   "uri must be ipp://, ipps:// or socket://host:port"
//   "uri port must be a number from 1 to 65535"
Result<Uri> parsePrinterUri(std::string_view text);

// Percent-decoding: "%41" is "A". With plusAsSpace (form-encoded query
// parts) "+" stands for a space as well. nullopt when an escape is
// malformed ("%", "%4", "%zz").
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// Percent-encoding of one path segment: ASCII letters and digits, "-._~"
// and "$&+:=@" stay; every other byte, "/" and "%" among them, becomes %XX
// in upper-case hexadecimal: "a b/c" is "a%20b%2Fc".
std::string percentEncodeSegment(std::string_view text);
// A form-encoded query value: ASCII letters and digits and "-._~" stay, a
// space becomes "+", every other byte %XX: "a b+c" is "a+b%2Bc".
std::string percentEncodeForm(std::string_view text);

// host:port with an IPv6 host (one holding ':') put in brackets.
std::string formatHostPort(std::string_view host, uint16_t port);

}  // namespace tp
