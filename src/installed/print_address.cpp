// Print addresses from the addresses queues print to: one mapping of URIs
// for both readers (a CUPS device URI, a Windows port named by a URI).
#include <string>

#include "installed/installed.h"
#include "uri/uri.h"

namespace tp {

std::string printPath(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::pair<std::string, std::string> ippTarget(std::string_view uri) {
  auto u = Uri::parse(trimSpace(uri));
  if (!u || u->host().empty()) return {"", ""};
  const std::string& s = u->scheme();
  if (s != "ipp" && s != "ipps" && s != "http" && s != "https") return {"", ""};
  const std::string scheme = (s == "https" || s == "ipps") ? "ipps" : "ipp";
  std::string path = printPath(u->target());
  if (path.empty() || path == "/") path = "/ipp/print";
  std::string hostText = hostForUri(u->host());
  if (auto p = u->port(); p && *p != 631 && *p != 80 && *p != 443) hostText = formatHostPort(u->host(), *p);
  return {u->host(), scheme + "://" + hostText + path};
}

}  // namespace tp
