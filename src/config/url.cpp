#include "config/url.h"

// Boost.URL is header-only: compiled here, once for the whole program.
#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

#include "base/format.h"

namespace tp {

namespace {

bool uriChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URI with the characters that people type into paths and that RFC 3986
// leaves out (spaces, non-ASCII letters, brackets, a second "#")
// percent-encoded after the authority; nullopt when the scheme and the
// authority are not plain URI text or the text holds a control character.
//
// Only text of the form "scheme:/..." reaches the parser: Boost.URL 1.81
// fails an internal assertion (aborting debug builds) on some texts whose
// scheme is not followed by "/", such as "x:?", "x:#" and "x:[".
std::optional<std::string> prepare(std::string_view uri) {
  for (char c : uri)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon + 1 >= uri.size() || uri[colon + 1] != '/') return std::nullopt;
  size_t rest = colon + 1;
  if (uri.substr(colon + 1, 2) == "//") rest = std::min(uri.find_first_of("/?#", colon + 3), uri.size());
  std::string out;
  out.reserve(uri.size() + 16);
  for (size_t i = 0; i < rest; i++) {
    if (!uriChar(static_cast<unsigned char>(uri[i]))) return std::nullopt;
    out += uri[i];
  }
  bool inFragment = false;
  for (size_t i = rest; i < uri.size(); i++) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    bool keep = uriChar(c) && c != '[' && c != ']' && !(inFragment && c == '#');
    if (c == '#') inFragment = true;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<UriParts> parseUri(std::string_view text) {
  auto prepared = prepare(text);
  if (!prepared) return Error("not a hierarchical uri", ErrorKind::Invalid);
  std::string_view uri = *prepared;
  auto r = boost::urls::parse_uri(boost::core::string_view(uri.data(), uri.size()));
  if (!r) return Error(r.error().message(), ErrorKind::Invalid);
  const boost::urls::url_view& u = *r;
  // Boost.URL 1.81 also takes "h:port/x" or "h:9100x" as a host and a
  // port followed by a path that does not start with "/"; RFC 3986 does not.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return Error("invalid port in uri", ErrorKind::Invalid);
  UriParts p;
  p.scheme = asciiLower(std::string_view(u.scheme().data(), u.scheme().size()));
  auto hp = u.encoded_host_and_port();
  p.hostPort.assign(hp.data(), hp.size());
  p.host = u.host_address();
  auto port = u.port();
  p.port.assign(port.data(), port.size());
  auto target = u.encoded_target();
  p.target.assign(target.data(), target.size());
  return p;
}

}  // namespace tp
