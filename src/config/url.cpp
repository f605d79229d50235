#include "config/url.h"

// Boost.URL is header-only: compiled here, once for the whole program.
#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>

#include "base/format.h"

namespace tp {

namespace {

bool uriChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only text that can be a hierarchical URI ("scheme:/..." with the
// characters RFC 3986 allows) reaches the parser: Boost.URL 1.81 fails an
// internal assertion (aborting debug builds) on some texts whose scheme is
// not followed by "/", such as "x:?", "x:#" and "x:[".
bool plausibleURI(std::string_view uri) {
  for (char c : uri)
    if (!uriChar(static_cast<unsigned char>(c))) return false;
  size_t colon = uri.find(':');
  return colon != std::string_view::npos && colon + 1 < uri.size() && uri[colon + 1] == '/';
}

}  // namespace

Result<URIParts> parseURI(std::string_view uri) {
  if (!plausibleURI(uri)) return Error("not a hierarchical uri", ErrorKind::Invalid);
  auto r = boost::urls::parse_uri(boost::core::string_view(uri.data(), uri.size()));
  if (!r) return Error(r.error().message(), ErrorKind::Invalid);
  const boost::urls::url_view& u = *r;
  // Boost.URL 1.81 also takes "h:port/x" or "h:9100x" as a host and a
  // port followed by a path that does not start with "/"; RFC 3986 does not.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return Error("invalid port in uri", ErrorKind::Invalid);
  URIParts p;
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
