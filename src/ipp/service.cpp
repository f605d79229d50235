#include "ipp/service.h"

#include "base/log.h"
#include "http/http.h"
#include "http/router.h"
#include "ipp/casefold.h"
#include "ipp/ops.h"
#include "server/server.h"

namespace tp {

namespace {

constexpr std::string_view kQueueNote = "Tarnwey Print queue. Add this address as an IPP printer.\n";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The configured queue whose name equals `name` after case folding; the
// first in configuration order.
const QueueCfg* findQueue(const Config& cfg, std::string_view name) {
  for (const auto& q : cfg.queues) {
    if (foldedEqual(q.name, name)) return &q;
  }
  return nullptr;
}

// Appends an empty group of `tag` to an encoded message that ends with the
// end-of-attributes tag: libcups cannot write a group without attributes.
void appendEmptyGroup(std::string& wire, ipp_tag_t tag) {
  if (wire.empty() || wire.back() != static_cast<char>(IPP_TAG_END)) return;
  wire.insert(wire.size() - 1, 1, static_cast<char>(tag));
}

http::Response badRequest() {
  http::Response r = http::Response::text(400, "bad IPP request\n");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

std::string clientHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':') {
      return std::string(addr.substr(1, end - 1));
    }
    return std::string(addr);
  }
  size_t colon = addr.rfind(':');
  // No port, or a bare IPv6 address (more than one colon): the whole text.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::string queueNameFromPath(std::string_view path) {
  if (!path.starts_with(kQueuePrefix)) return {};
  std::string_view raw = path.substr(kQueuePrefix.size());
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return {};
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

http::Response handleIpp(Server& server, http::Request& req) {
  if (req.method() != "POST") return http::Response::text(200, std::string(kQueueNote));

  BufferedReader body(req.body());
  auto request = readIpp(body);
  if (!request) return badRequest();
  ipp_t* msg = request->get();

  ConfigPtr cfg = server.cfg();
  const QueueCfg* queue = findQueue(*cfg, queueNameFromPath(req.path()));
  IppPtr answer;
  bool emptyPrinterGroup = false;
  if (!queue) {
    answer = ippError(msg, IPP_STATUS_ERROR_NOT_FOUND, "no such queue");
  } else {
    IppCall call{server, cfg, *queue, IppOrigin{req.tls(), std::string(req.host()), req.remoteAddr()}, msg, body};
    answer = ippDispatch(call);
    emptyPrinterGroup = call.emptyPrinterGroup;
  }

  auto wire = encodeAnswer(answer.get(), msg);
  if (!wire) {
    log::warn("ipp reply", {log::Attr(wire.error())});
    http::Response r(500, "");
    r.set("Connection", "close");
    return r;
  }
  if (emptyPrinterGroup) appendEmptyGroup(*wire, IPP_TAG_PRINTER);
  http::Response r(200, std::move(*wire));
  r.set("Content-Type", "application/ipp");
  return r;
}

Status registerIppRoutes(http::Router& router, Server& server) {
  return router.handle("", std::string(kQueuePrefix), kIppBodyLimit,
                       [&server](http::Request& req) { return handleIpp(server, req); });
}

}  // namespace tp
