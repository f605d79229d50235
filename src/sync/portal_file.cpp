/*
 * Reads, checks and writes the pairing kept in portal.json. Loading applies the address and token
 * rules after parsing, so a caller gets a pairing that passes both, an empty optional or an error.
 * Saving applies neither, so a pairing that breaks a rule is written and then refused by the next
 * load.
 */
#include "sync/portal_file.h"

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "uri/uri.h"

namespace tp {

namespace {

bool isLoopbackHost(const std::string& host) { return host == "localhost" || isLoopbackIp(host); }

}  // namespace

Status checkPortalURL(std::string_view address) {
  auto u = Uri::parse(address);
  if (!u || u->host().empty()) return Error("portal address " + quote(address) + " is not valid", ErrorKind::Invalid);
  if (u->scheme() == "https") return {};
  if (u->scheme() == "http" && isLoopbackHost(u->host())) return {};
  return Error("portal address " + quote(address) + " must use https", ErrorKind::Invalid);
}

bool validToken(std::string_view token) { return token.size() >= 4 && token.substr(0, kTokenPrefix.size()) == kTokenPrefix; }

Result<std::optional<PortalFile>> loadPortal(const std::string& dir) {
  auto text = readFile(joinPath(dir, "portal.json"));
  if (!text) {
    // Only a file that does not exist means unpaired; one that cannot be read stays an error, so a
    // paired server is not mistaken for an unpaired one.
    if (text.error().kind() == ErrorKind::NotFound) return std::optional<PortalFile>();
    return text.error();
  }
  auto v = json::parse(*text);
  if (!v) return v.error().wrap("portal.json: ");
  PortalFile p;
  json::ObjectReader r(*v, "portal.json");
  if (!r.isObject()) return Error(std::string("portal.json: the file holds ") + json::typeName(*v) + ", not an object");
  r.text("url", p.url);
  r.text("site_id", p.siteId);
  r.text("token", p.token);
  if (Status st = r.status(); !st) return st.error().wrap("portal.json: ");
  if (Status st = checkPortalURL(p.url); !st) return st.error();
  // A "token" key absent from the file leaves the string empty, which is refused here as well.
  if (!validToken(p.token)) return Error("portal.json has no token; pair the server again");
  return std::optional<PortalFile>(std::move(p));
}

std::string encodePortal(const PortalFile& p) {
  JsonWriter w(" ");
  w.beginObject().field("url", p.url).field("site_id", p.siteId).field("token", p.token).endObject();
  return w.take();
}

Status savePortal(const std::string& dir, const PortalFile& p) {
  return writeFileAtomic(joinPath(dir, "portal.json"), encodePortal(p), 0600);
}

}  // namespace tp
