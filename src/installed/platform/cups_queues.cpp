// The Linux form of "the printers installed on this computer": the CUPS
// scheduler's queues and their device addresses, asked through libcups.
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "ippcodec/message.h"
#include "installed/installed.h"
#include "uri/uri.h"

namespace tp {

namespace {

struct HttpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};

using Steady = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(5);
// How often a wait for the scheduler looks at the overall deadline.
constexpr double kWaitStepSeconds = 0.25;

// libcups's wait callback: go on waiting while the deadline has not passed.
int beforeDeadline(http_t*, void* deadline) { return Steady::now() < *static_cast<Steady::time_point*>(deadline); }

}  // namespace

std::pair<std::string, std::string> deviceTarget(const std::string& deviceUri) {
  auto u = Uri::parse(trimSpace(deviceUri));
  if (!u || u->host().empty()) return {"", ""};
  const std::string& s = u->scheme();
  if (s == "socket") {
    return {u->host(), fmt::format("socket://{}:{}", hostForUri(u->host()), u->port().value_or(9100))};
  }
  if (s == "lpd") {
    std::string path = printPath(u->target());
    if (path.empty()) path = "/";
    return {u->host(), "lpd://" + u->hostPort() + path};
  }
  return ippTarget(deviceUri);
}

Result<std::vector<InstalledPrinter>> cupsPrinters(const std::string& server, const std::set<std::string>& own,
                                                   Duration limit) {
  // The queues come from one CUPS-Get-Printers request to the scheduler
  // (not the destination helpers, which may also browse the network).
  const std::string shown = server.empty() ? cupsServer() : server;
  std::string host = shown;
  int port = ippPort();
  if (!host.empty() && host.front() != '/') {
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      port = std::atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
  }
  // One limit for the whole query: the connection (at most kConnectLimit
  // of it), the request and the answer.
  Steady::time_point deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(limit);
  const auto connectWithin = std::clamp<Duration>(limit, std::chrono::milliseconds(1), kConnectLimit);
  std::unique_ptr<http_t, HttpCloser> http(
      httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(connectWithin).count()), nullptr));
  if (!http) return Error(fmt::format("cups: cannot connect to {}", shown));
  httpSetTimeout(http.get(), kWaitStepSeconds, beforeDeadline, &deadline);

  ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const wanted[] = {"printer-name", "device-uri", "printer-make-and-model", "printer-type"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(wanted)), nullptr,
                wanted);
  IppPtr answer(cupsDoRequest(http.get(), req, "/"));  // cupsDoRequest frees req
  const ipp_status_t status = cupsLastError();
  if (!answer && Steady::now() >= deadline)
    return Error(fmt::format("cups: {} did not answer within {}", shown, formatDuration(limit)), ErrorKind::Timeout);
  if (!answer || (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND)) {
    const char* text = cupsLastErrorString();
    return Error(fmt::format("cups: {}", text && *text ? text : "request failed"));
  }

  std::vector<InstalledPrinter> out;
  // One printer per run of printer-group attributes, separated by the
  // group separators of the answer.
  struct Queue {
    std::string name, deviceUri, makeModel;
    long type = 0;
  } q;
  auto finish = [&] {
    if (!q.name.empty() && !(q.type & CUPS_PRINTER_REMOTE) && !isVirtualQueue(q.name, q.makeModel)) {
      // A remote queue is one of another computer, like a Windows connection.
      auto [h, uri] = deviceTarget(q.deviceUri);
      if (!h.empty() && !own.count(asciiLower(h))) out.push_back({q.name, h, uri, q.makeModel});
    }
    q = Queue{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a; a = ippNextAttribute(answer.get())) {
    const char* name = ippGetName(a);
    if (!name) {
      finish();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    std::string_view n(name);
    const char* text = ippGetString(a, 0, nullptr);
    if (n == "printer-name" && text) q.name = text;
    else if (n == "device-uri" && text) q.deviceUri = text;
    else if (n == "printer-make-and-model" && text) q.makeModel = text;
    else if (n == "printer-type" && ippGetValueTag(a) == IPP_TAG_ENUM) q.type = ippGetInteger(a, 0);
  }
  finish();
  return out;
}

}  // namespace tp
