// Splitting a printer's address (ipp://host:631/ipp/print,
// socket://10.0.0.5:9100, ipps://[fe80::1]/...) into the parts the system
// uses.
//
// Boost.URL is compiled in url.cpp for the whole program: other units may
// include Boost.URL headers and use it directly, but must not include
// boost/url/src.hpp again.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

struct UriParts {
  std::string scheme;    // lower case
  std::string hostPort;  // host with any port, as written ("[fe80::1]:631")
  std::string host;      // without port and IPv6 brackets, percent-decoded
  std::string port;      // the digits as written; empty when none
  std::string target;    // path and query ("/ipp/print?x=1"), percent-encoded; may be empty
};

// Parses an absolute hierarchical URI (RFC 3986, "scheme:/..." or
// "scheme://authority..."). Spaces, non-ASCII letters and the like in the
// path, query and fragment are taken as if percent-encoded, as people type
// them; the scheme and the authority must be plain URI text. Fails with
// kind Invalid when the text is not such a URI or holds a control
// character; an empty host is not an error here.
Result<UriParts> parseUri(std::string_view uri);

}  // namespace tp
