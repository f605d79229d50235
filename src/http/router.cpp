/*
 * Keeps the routes in one flat list and answers each lookup by scanning it. A lookup first
 * compares the path with its clean form and with the folder patterns, which may end in a redirect;
 * only then does matchClean choose a route or collect the methods for a 405. Registration holds
 * the lock exclusively and lookups share it. A match carries its own shared pointers to the
 * handlers, so they stay alive after the lock is released. A quick handler can only be attached to
 * a route that handle has already added.
 */
#include "http/router.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace tp::http {

namespace {

// One-way for HEAD: a "GET" route serves it, but a "HEAD" route does not serve GET.
bool methodServes(const std::string& routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

bool patternMatches(const std::string& pattern, std::string_view path) {
  // substr clamps to the path's length, so "/panel" merely compares unequal to "/panel/".
  if (!pattern.empty() && pattern.back() == '/') return path.substr(0, pattern.size()) == pattern;
  return path == pattern;
}

}  // namespace

Status Router::handle(std::string method, std::string pattern, int64_t bodyLimit, Handler handler,
                      Oversize oversize, HeadLength headLength) {
  if (pattern.empty() || pattern.front() != '/') {
    return Error(fmt::format("http: invalid pattern \"{}\"", pattern), ErrorKind::Invalid);
  }
  if (!handler) return Error(fmt::format("http: no handler for \"{}\"", pattern), ErrorKind::Invalid);
  // Held from the duplicate scan through the insertion, so two threads cannot both register the
  // same pair.
  std::unique_lock lock(mu_);
  for (const auto& r : routes_) {
    // Methods are compared literally, so "" and "GET" may share a pattern; matchClean settles
    // which one serves.
    if (r.pattern == pattern && r.method == method) {
      return Error(fmt::format("http: multiple registrations for {} {}", method.empty() ? "*" : method, pattern),
                   ErrorKind::Invalid);
    }
  }
  routes_.push_back(Route{std::move(method), std::move(pattern), bodyLimit, oversize,
                          std::make_shared<const Handler>(std::move(handler)), std::move(headLength), nullptr});
  return okStatus();
}

Status Router::handleQuick(std::string_view method, std::string_view pattern, QuickHandler quick) {
  std::unique_lock lock(mu_);
  for (auto& r : routes_) {
    if (r.pattern == pattern && r.method == method) {
      // An empty function clears the pointer, which sends requests back to the workers. A match
      // already handed out keeps the old one.
      r.quick = quick ? std::make_shared<const QuickHandler>(std::move(quick)) : nullptr;
      return okStatus();
    }
  }
  return Error(fmt::format("http: no route {} {}", method.empty() ? "*" : method, pattern), ErrorKind::NotFound);
}

void Router::setFrontHeaders(std::string prefix, std::vector<Header> headers) {
  std::unique_lock lock(mu_);
  frontHeaders_.emplace_back(std::move(prefix), std::move(headers));
}

std::vector<Header> Router::frontHeaders(std::string_view path) const {
  std::vector<Header> out;
  std::string clean = cleanPath(path);
  std::shared_lock lock(mu_);
  for (const auto& [prefix, headers] : frontHeaders_) {
    // The second test counts the bare folder name, so the redirect from "/panel" to "/panel/"
    // carries the headers too.
    bool under = patternMatches(prefix, clean) ||
                 (!prefix.empty() && prefix.back() == '/' && clean == prefix.substr(0, prefix.size() - 1));
    if (under) out.insert(out.end(), headers.begin(), headers.end());
  }
  return out;
}

void Router::setPrivatePaths(std::string prefix) {
  std::unique_lock lock(mu_);
  privatePaths_.push_back(std::move(prefix));
}

std::string Router::loggedPath(std::string_view path) const {
  std::string clean = cleanPath(path);
  std::shared_lock lock(mu_);
  for (const auto& prefix : privatePaths_) {
    // Both forms are tested because either alone can miss: with prefix "/s/", "/x/../s/code" shows
    // it only once cleaned, and "/s/code/../../y" only as sent.
    if (path.substr(0, prefix.size()) == prefix || std::string_view(clean).substr(0, prefix.size()) == prefix)
      return prefix + "\u2026";
  }
  return std::string(path);
}

std::string Router::cleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The bound includes path.size(), where find and substr are still valid and yield a last empty
  // segment; j + 1 then ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a", while "/a/b//../c/" becomes
      // "/a/c/".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  // A final slash is part of the name of a folder-like resource ("/panel/");
  // "/a/." and "/a/.." name the folder without it.
  bool trailing = !path.empty() && path.back() == '/';
  // Returns before the final slash is added, otherwise "//" would stay "//".
  if (out.empty()) return std::string(1, '/');
  if (trailing) out += '/';
  return out;
}

Match Router::match(std::string_view method, std::string_view path, std::string_view query) const {
  auto redirect = [&](std::string to) {
    Match m;
    m.kind = Match::Redirect;
    m.location = std::move(to);
    if (!query.empty()) {
      m.location += '?';
      m.location += query;
    }
    // 308 obliges the client to repeat the method and body, whereas after a 301 many turn a POST
    // into a GET.
    m.redirectStatus = (method == "GET" || method == "HEAD") ? 301 : 308;
    return m;
  };
  // "*" (OPTIONS *) and other targets that are not paths match nothing.
  if (path.empty() || path.front() != '/') return Match{};
  std::string clean = cleanPath(path);
  if (clean != path) return redirect(std::move(clean));
  if (path.back() != '/') {
    std::shared_lock lock(mu_);
    std::string withSlash = std::string(path) + "/";
    bool exact = false, folder = false;
    for (const auto& r : routes_) {
      // Methods are ignored here: a route for the bare path under any method stops the redirect.
      if (r.pattern == path) exact = true;
      if (r.pattern == withSlash) folder = true;
    }
    if (folder && !exact) {
      lock.unlock();
      return redirect(std::move(withSlash));
    }
  }
  // The shared lock above is out of scope by now; matchClean takes its own, and one thread must
  // not lock a std::shared_mutex twice.
  return matchClean(method, path);
}

Match Router::matchClean(std::string_view method, std::string_view path) const {
  std::shared_lock lock(mu_);
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  bool anyPath = false;
  for (const auto& r : routes_) {
    if (!patternMatches(r.pattern, path)) continue;
    anyPath = true;
    if (methodServes(r.method, method)) {
      // Only routes that serve the method compete, so with GET "/" and POST "/api/", a GET of
      // "/api/x" goes to "/".
      if (!best || r.pattern.size() > best->pattern.size() ||
          (r.pattern.size() == best->pattern.size() && !r.method.empty())) {
        best = &r;  // a route for this very method beats an any-method one
      }
    } else {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.emplace_back("HEAD");
    }
  }
  Match m;
  if (best) {
    m.kind = Match::Found;
    m.handler = best->handler;
    m.bodyLimit = best->bodyLimit;
    m.oversize = best->oversize;
    m.headLength = best->headLength;
    m.quick = best->quick;
    m.pattern = best->pattern;
    return m;
  }
  if (!anyPath) return m;
  // unique drops only adjacent repeats, hence the sort: two GET routes give "GET, HEAD" once. The
  // list is not empty here, since an any-method route would have been found.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.kind = Match::MethodNotAllowed;
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  return m;
}

}  // namespace tp::http
