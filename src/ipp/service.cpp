#include "ipp/service.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>

#include "base/log.h"
#include "http/http.h"
#include "http/router.h"
#include "ipp/casefold.h"
#include "ipp/frame.h"
#include "ipp/ops.h"
#include "ipp/printer_answers.h"
#include "ipp/quota.h"
#include "server/server.h"
#include "store/store.h"
#include "uri/uri.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

constexpr std::string_view kQueueNote = "Tarnwey Print queue. Add this address as an IPP printer.\n";

// The configured queue whose name equals `name` after case folding; the
// first in configuration order.
const QueueCfg* findQueue(const Config& cfg, std::string_view name) {
  for (const auto& q : cfg.queues) {
    if (foldedEqual(q.name, name)) return &q;
  }
  return nullptr;
}

http::Response ippResponse(std::string wire) {
  http::Response r(200, std::move(wire));
  r.set("Content-Type", "application/ipp");
  return r;
}

http::Response badRequest() {
  http::Response r = http::Response::text(400, "bad IPP request\n");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

// handleIPP with the queue's cache of Get-Printer-Attributes answers.
http::Response handleWith(Server& server, http::Request& req, PrinterAnswers* answers);

// The route's quick handler: Get-Printer-Attributes answered on the I/O
// thread when its answer for this moment is cached (see PrinterAnswers);
// anything else goes to a worker.
std::optional<http::Response> quickIpp(Server& server, PrinterAnswers& answers, const http::Request& req,
                                       std::string_view body) {
  if (req.method() != "POST" || body.size() < 8) return std::nullopt;
  const int op = (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
  if (op != IPP_OP_GET_PRINTER_ATTRIBUTES) return std::nullopt;
  auto msg = decodeIpp(body);
  if (!msg) return std::nullopt;
  ConfigPtr cfg = server.cfg();
  const QueueCfg* queue = findQueue(*cfg, queueNameFromPath(req.path()));
  if (!queue) return std::nullopt;
  auto wire =
      answers.quick(server, cfg, *queue, IppOrigin{req.tls(), std::string(req.host()), req.remoteAddr()}, msg->get());
  if (!wire) return std::nullopt;
  metrics::ippRequest(op, IPP_STATUS_OK);
  return ippResponse(std::move(*wire));
}

}  // namespace

void appendEmptyGroup(std::string& wire, ipp_tag_t tag) {
  if (wire.empty() || wire.back() != static_cast<char>(IPP_TAG_END)) return;
  wire.insert(wire.size() - 1, 1, static_cast<char>(tag));
}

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
  return percentDecode(path.substr(kQueuePrefix.size())).value_or("");
}

http::Response handleIPP(Server& server, http::Request& req) { return handleWith(server, req, nullptr); }

namespace {

http::Response handleWith(Server& server, http::Request& req, PrinterAnswers* answers) {
  if (req.method() != "POST") return http::Response::text(200, std::string(kQueueNote));

  BufferedReader body(req.body());
  auto request = readIpp(body);
  if (!request) return badRequest();
  ipp_t* msg = request->get();

  ConfigPtr cfg = server.cfg();
  const QueueCfg* queue = findQueue(*cfg, queueNameFromPath(req.path()));
  IppPtr answer;
  bool emptyPrinterGroup = false;
  std::optional<std::string> encoded;
  if (req.bodyTooLarge()) {
    // Refused on its declared length: no job, and the document is never read.
    answer = ippError(msg, IPP_STATUS_ERROR_INTERNAL,
                      fmt::format("document larger than {} MB", kMaxDocumentBytes / 1048576));
  } else if (!queue) {
    answer = ippError(msg, IPP_STATUS_ERROR_NOT_FOUND, "no such queue");
  } else {
    IppCall call{server,
                 cfg,
                 *queue,
                 IppOrigin{req.tls(), std::string(req.host()), req.remoteAddr()},
                 msg,
                 body,
                 false,
                 answers,
                 std::nullopt};
    answer = ippDispatch(call);
    emptyPrinterGroup = call.emptyPrinterGroup;
    encoded = std::move(call.encoded);
  }

  metrics::ippRequest(ippGetOperation(msg), ippGetStatusCode(answer.get()));
  if (encoded) return ippResponse(std::move(*encoded));
  auto wire = encodeAnswer(answer.get(), msg);
  if (!wire) {
    log::warn("ipp reply", {log::Attr(wire.error())});
    http::Response r(500, "");
    r.set("Connection", "close");
    return r;
  }
  if (emptyPrinterGroup) appendEmptyGroup(*wire, IPP_TAG_PRINTER);
  return ippResponse(std::move(*wire));
}

}  // namespace

Status registerIppRoutes(http::Router& router, Server& server) {
  if (!server.spoolQuota()) {
    // The default quota is taken from the disk as it is at start.
    ConfigPtr cfg = server.cfg();
    const int64_t held = server.store().heldBytes("").total;
    auto measured = SpoolQuota::measureDefault(cfg->spoolDir, held);
    if (!measured) log::warn("spool quota", {log::Attr(measured.error())});
    server.setSpoolQuota(
        std::make_shared<SpoolQuota>(measured ? *measured : std::numeric_limits<int64_t>::max() / 2));
    SpoolLimits l = server.spoolQuota()->limits(*cfg);
    log::info("spool quota", {{"mb", l.total >> 20}, {"client_mb", l.client >> 20}});
  }
  // The IPP message is read before a worker takes the request; only the
  // document streams to the handler. A declared length above the limit is
  // answered in IPP, from the message alone. Get-Printer-Attributes is
  // answered on the I/O thread when its answer is cached.
  auto answers = std::make_shared<PrinterAnswers>();
  Status st = router.handle(
      "", std::string(kQueuePrefix), kIppBodyLimit,
      [&server, answers](http::Request& req) { return handleWith(server, req, answers.get()); },
      http::Oversize::PassToHandler, [](std::string_view bytes) { return ippMessageLength(bytes); });
  if (!st) return st;
  return router.handleQuick("", kQueuePrefix, [&server, answers](const http::Request& req, std::string_view body) {
    return quickIpp(server, *answers, req, body);
  });
}

}  // namespace tp
