#include "uri/uri.h"

// Boost.URL is header-only: compiled here, once for the whole program.
#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace tp {

namespace {

enum class Fault { None, NotUri, Port, Host };

std::string_view sv(boost::core::string_view s) { return {s.data(), s.size()}; }

bool uriChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URI with the characters that people type into paths and that RFC 3986
// leaves out (spaces, non-ASCII letters, brackets, a second "#")
// percent-encoded after the authority and the scheme in lower case; nullopt
// when the scheme and the authority are not plain URI text or the text
// holds a control character.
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
    out += i < colon ? static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i]))) : uri[i];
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

// A port as the URI writes it: decimal digits naming 1 to 65535.
std::optional<uint16_t> portNumber(std::string_view digits) {
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A host that can name a machine: text, without control characters. The
// percent-decoded host of "ipp://%FF/" or "ipp://a%00b/" is neither.
bool usableHost(const std::string& host) {
  if (!utf8::valid(host)) return false;
  return std::none_of(host.begin(), host.end(), [](char ch) {
    return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
  });
}

}  // namespace

// Fills a Uri from text that is already prepared.
struct UriBuilder {
  static Fault build(std::string text, Uri& out) {
    auto r = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
    if (!r) return Fault::NotUri;
    const boost::urls::url_view& u = *r;
    // Boost.URL 1.81 also takes "h:port/x" or "h:9100x" as a host and a
    // port followed by a path that does not start with "/"; RFC 3986 does not.
    if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') return Fault::NotUri;
    if (u.host_type() == boost::urls::host_type::ipvfuture) return Fault::Host;
    Uri v;
    v.scheme_ = sv(u.scheme());
    v.hasAuthority_ = u.has_authority();
    v.hasUserinfo_ = u.has_userinfo();
    v.ipv6_ = u.host_type() == boost::urls::host_type::ipv6;
    v.host_ = u.host_address();
    if (!usableHost(v.host_)) return Fault::Host;
    v.hostPort_ = sv(u.encoded_host_and_port());
    if (!u.port().empty()) {
      v.port_ = portNumber(sv(u.port()));
      if (!v.port_) return Fault::Port;
    }
    v.target_ = sv(u.encoded_target());
    v.text_ = std::move(text);
    out = std::move(v);
    return Fault::None;
  }

  static Fault parse(std::string_view text, Uri& out) {
    auto prepared = prepare(text);
    if (!prepared) return Fault::NotUri;
    return build(std::move(*prepared), out);
  }

  // A copy of `from` changed by `edit` (a function of boost::urls::url&).
  template <class Edit>
  static Uri edited(const Uri& from, Edit edit) {
    boost::urls::url u(boost::core::string_view(from.text_.data(), from.text_.size()));
    edit(u);
    Uri out;
    // Changing a valid URI's parts through Boost.URL keeps it valid.
    (void)build(std::string(sv(u.buffer())), out);
    return out;
  }
};

Result<Uri> Uri::parse(std::string_view text) {
  Uri u;
  switch (UriBuilder::parse(text, u)) {
    case Fault::None:
      return u;
    case Fault::Port:
      return Error("invalid port in uri", ErrorKind::Invalid);
    case Fault::Host:
      return Error("invalid host in uri", ErrorKind::Invalid);
    case Fault::NotUri:
      break;
  }
  return Error("not a hierarchical uri", ErrorKind::Invalid);
}

std::optional<uint16_t> Uri::portOrDefault() const {
  if (port_) return port_;
  struct Known {
    std::string_view scheme;
    uint16_t port;
  };
  static constexpr std::array<Known, 7> kKnown{{{"ipp", 631},
                                                {"ipps", 631},
                                                {"http", 80},
                                                {"https", 443},
                                                {"socket", 9100},
                                                {"ldap", 389},
                                                {"ldaps", 636}}};
  for (const Known& k : kKnown)
    if (k.scheme == scheme_) return k.port;
  return std::nullopt;
}

Uri Uri::withScheme(std::string_view scheme) const {
  return UriBuilder::edited(*this, [&](boost::urls::url& u) {
    u.set_scheme(boost::core::string_view(scheme.data(), scheme.size()));
  });
}

Uri Uri::withPort(uint16_t port) const {
  return UriBuilder::edited(*this, [&](boost::urls::url& u) { u.set_port_number(port); });
}

Uri Uri::withoutUserinfo() const {
  if (!hasUserinfo_) return *this;
  return UriBuilder::edited(*this, [](boost::urls::url& u) { u.remove_userinfo(); });
}

Result<Uri> parsePrinterUri(std::string_view text) {
  constexpr std::string_view kSchemes[] = {"ipp", "ipps", "http", "https", "socket"};
  Uri u;
  Fault f = UriBuilder::parse(text, u);
  if (f == Fault::Port) return Error("uri port must be a number from 1 to 65535", ErrorKind::Invalid);
  // A port without a host ("socket://:9100") names no machine: it would
  // send to this computer, so it is refused like a missing host.
  if (f != Fault::None || std::find(std::begin(kSchemes), std::end(kSchemes), u.scheme()) == std::end(kSchemes) ||
      u.host().empty())
    return Error("uri must be ipp://, ipps:// or socket://host:port", ErrorKind::Invalid);
  return u;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  auto pct = boost::urls::make_pct_string_view(boost::core::string_view(text.data(), text.size()));
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plusAsSpace;
  std::string out;
  out.reserve(pct->decoded_size());
  for (char c : boost::urls::decode_view(*pct, opt)) out += c;
  return out;
}

std::string percentEncodeSegment(std::string_view text) {
  static constexpr boost::urls::grammar::lut_chars kKept = boost::urls::unreserved_chars + "$&+:=@";
  return boost::urls::encode(boost::core::string_view(text.data(), text.size()), kKept);
}

std::string percentEncodeForm(std::string_view text) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return boost::urls::encode(boost::core::string_view(text.data(), text.size()), boost::urls::unreserved_chars, opt);
}

std::string formatHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tp
