/*
 * Splits a request target into path and query, and implements the header lookups and ready-made
 * answers that handlers use. A Request splits its target once, in its constructor, so path() and
 * query() just return stored strings. Both lookup sides compare names without regard to letter
 * case and return views into the stored headers, so a view is good only while those headers stay
 * unchanged. An absent header and one with an empty value look the same to header().
 */
#include "http/http.h"

#include <tuple>

#include <fmt/format.h>

#include "base/format.h"

namespace tp::http {

std::pair<std::string, std::string> splitTarget(std::string_view t) {
  // Absolute form ("http://host:8631/ipp/print/a"), as proxies and some
  // IPP clients send it: the path starts after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && asciiEqualFold(t.substr(0, scheme.size()), scheme)) {
      size_t slash = t.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return {"/", ""};
      t = t.substr(slash);
      if (t.front() == '?') return {"/", std::string(t.substr(1))};
      break;
    }
  }
  // Only the first "?" splits: "/a?b?c" gives "/a" and "b?c". "/a?" and "/a" give the same result.
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, q)), std::string(t.substr(q + 1))};
}

Request::Request(RequestInfo info, Reader& body) : info_(std::move(info)), body_(body) {
  // Reads info_.target, not info.target: the parameter has been moved from by now.
  std::tie(path_, query_) = splitTarget(info_.target);
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& h : info_.headers) {
    if (asciiEqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : info_.headers) {
    if (asciiEqualFold(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// The replaced header goes to the end of the written order. Neither argument may be a view into
// this response's own headers, because the erase moves or destroys those strings before add()
// copies them.
Response& Response::set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return asciiEqualFold(h.name, name); });
  return add(name, value);
}

Response& Response::add(std::string_view name, std::string_view value) {
  headers.push_back(Header{std::string(name), std::string(value)});
  return *this;
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (asciiEqualFold(h.name, name)) return h.value;
  }
  return {};
}

Response Response::text(int status, std::string body) {
  Response r(status, std::move(body));
  r.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response Response::json(int status, std::string body) {
  Response r(status, std::move(body));
  r.set("Content-Type", "application/json; charset=utf-8");
  return r;
}

// For 302 and "/x" the body is "Found: /x" and a newline.
Response Response::redirect(int status, std::string_view location) {
  // The body names the address for clients that do not follow redirects;
  // it is plain text, so a location never becomes markup.
  Response r = text(status, fmt::format("{}: {}\n", statusText(status), location));
  r.set("Location", location);
  return r;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace tp::http
