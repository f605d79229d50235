// The release screen: a single-page web app (index.html, its six scripts,
// logo.svg, tap-card.svg) and the phone page of a release from a phone
// (phone.html, phone.js) built into the program and served from
// memory under /panel/; nothing is read from disk. GET / sends a browser
// on to /panel/.
//
// Every function here may be called from any thread; the files never
// change while the program runs.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tp {

namespace http {
class Router;
class Request;
struct Response;
}  // namespace http

// The path prefix of the release screen.
inline constexpr std::string_view kPanelPrefix = "/panel/";
// The path prefix of the phone page a release screen's QR code opens:
// /p/<code>.
inline constexpr std::string_view kPhonePrefix = "/p/";

struct PanelFile {
  std::string_view name;         // "base.js"
  std::string_view contentType;  // from the extension: "text/javascript; charset=utf-8"
  std::string_view body;
};

// The file a name under /panel/ gives: "" and "index.html" give the page,
// the other three their own names; anything else nullptr.
const PanelFile* panelFile(std::string_view name);

// Registers /panel/ (every path under it), /p/ (the phone page, for any
// code; its paths are private: never logged) and / (the root itself;
// other paths under it are answered 404). Fails only when one of them is already
// registered.
Status registerPanelRoutes(http::Router& router);

// The answers themselves. /panel/...: GET and HEAD give the file with the
// panel's security headers, an unknown name 404, another method 405.
// /: GET and HEAD of exactly "/" redirect (302) to "/panel/"; anything
// else is 404.
http::Response handlePanel(const http::Request& req);
http::Response handleRoot(const http::Request& req);
// /p/<code>: GET and HEAD give the phone page (phone.html) for any
// non-empty rest, with the panel's headers, framing denied and previews
// from blob: allowed; /p/ itself 404, another method 405.
http::Response handlePhone(const http::Request& req);

}  // namespace tp
