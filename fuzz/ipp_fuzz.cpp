// Arbitrary bytes as the body of a POST to an IPP queue, through the real
// request handling: decoding, dispatch, job creation, the document stored
// in a temporary spool within its quota and its pages counted. The queue
// offers PDF, PWG raster and Apple raster, and documents are counted by
// their first bytes whatever their declared format, so that every page
// counter sees the document.
// Nothing may crash, leak or answer anything but an IPP message or the 400
// answer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "config/config.h"
#include "http/http.h"
#include "ipp/quota.h"
#include "ipp/service.h"
#include "server/server.h"
#include "store/store.h"

namespace {

constexpr const char* kConfig = R"({
  "site": "Fuzz office",
  "tls_listen": "off",
  "printers": [{"id": "copier", "name": "Copier", "uri": "ipp://127.0.0.1:9/ipp/print",
                "formats": ["application/pdf", "image/pwg-raster", "image/urf"], "colour": true}],
  "queues": [{"name": "office", "mode": "hold", "printer": "copier"}]
})";

// A fresh site every so many inputs, so that the store (rewritten whole on
// every change) stays small and the runs stay fast.
constexpr int kRunsPerSite = 64;

struct Site {
  std::string dir;
  std::stop_source stop;
  std::unique_ptr<tp::Server> server;

  Site() {
    char tmpl[] = "/tmp/tp-ipp-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto cfg = tp::parseConfig(kConfig, dir + "/tarnwey-print.json");
    if (!cfg || !cfg->normalise()) std::abort();
    auto conf = std::make_shared<const tp::Config>(std::move(*cfg));
    auto store = tp::openStore(conf->spoolDir);
    if (!store) std::abort();
    tp::ServerParts parts;
    parts.config = std::make_shared<tp::ConfigInForce>(conf);
    parts.store = std::move(*store);
    parts.spoolQuota = std::make_shared<tp::SpoolQuota>(int64_t{1} << 30);
    server = std::make_unique<tp::Server>(std::move(parts), stop.get_token());
  }
  ~Site() {
    stop.request_stop();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tp::log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Site> site;
  static int runs = 0;
  if (!site || ++runs % kRunsPerSite == 0) {
    site.reset();
    site = std::make_unique<Site>();
  }
  tp::StringReader body(std::string_view(reinterpret_cast<const char*>(data), size));
  tp::http::RequestInfo info;
  info.method = "POST";
  info.target = "/ipp/print/office";
  info.remoteAddr = "192.0.2.7:51234";
  info.headers = {{"Host", "print.example.test:8631"}, {"Content-Type", "application/ipp"}};
  tp::http::Request req(std::move(info), body);
  tp::http::Response res = tp::handleIPP(*site->server, req);
  const bool ipp = res.status == 200 && res.header("Content-Type") == "application/ipp" && res.body.size() >= 9;
  const bool refused = res.status == 400 && res.body == "bad IPP request\n";
  if (!ipp && !refused) {
    std::fprintf(stderr, "unexpected answer: HTTP %d, %zu bytes\n", res.status, res.body.size());
    std::abort();
  }
  return 0;
}
