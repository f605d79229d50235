// Arbitrary bytes as the body of a POST to an IPP queue, through the real
// request handling: decoding, dispatch, job creation, the document stored
// in a spool within its quota and its pages counted. The queue offers PDF,
// PWG raster and Apple raster, and documents are counted by their first
// bytes whatever their declared format, so that every page counter sees
// the document.
// Nothing may crash, leak or answer anything but an IPP message or the 400
// answer.
//
// Every input meets the same site: a fresh server whose store keeps its
// jobs in memory (memoryJobFile), over an empty spool folder (on /dev/shm
// where the machine has one, see scratch.h), holding the jobs of kStock,
// whose ids 1 to 6 the requests can name (Send-Document to a job still
// waiting for its document, Cancel-Job, Get-Job-Attributes), and the whole
// site is gone before the next input. So an input does the same
// whatever ran before it, and an input that leaves memory behind leaks:
// libFuzzer's leak check after an input that allocated more than it freed
// stays rare and meaningful instead of running (with the input a second
// time) after every input of a store that only grows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "config/config.h"
#include "http/http.h"
#include "ipp/quota.h"
#include "ipp/service.h"
#include "scratch.h"
#include "server/server.h"
#include "store/job_file.h"
#include "store/store.h"

namespace {

constexpr const char* kConfig = R"({
  "site": "Fuzz office",
  "tls_listen": "off",
  "printers": [{"id": "copier", "name": "Copier", "uri": "ipp://127.0.0.1:9/ipp/print",
                "formats": ["application/pdf", "image/pwg-raster", "image/urf"], "colour": true}],
  "queues": [{"name": "office", "mode": "hold", "printer": "copier"}]
})";

// The jobs every input finds, ids 1 to 6 in this order: each state a
// request about a job can meet, for the corpus's user "root" and another.
constexpr struct {
  const char* owner;
  const char* state;
  const char* format;
} kStock[] = {
    {"root", "incoming", "application/pdf"}, {"root", "held", "image/pwg-raster"},
    {"anna", "incoming", "image/urf"},       {"anna", "held", "application/pdf"},
    {"root", "printed", "application/pdf"},  {"root", "cancelled", "application/octet-stream"},
};

const std::shared_ptr<const tp::Config>& config() {
  static const std::shared_ptr<const tp::Config> conf = [] {
    auto cfg = tp::parseConfig(kConfig, tp::fuzz::scratchFolder("tp-ipp-fuzz") + "/tarnwey-print.json");
    if (!cfg || !cfg->normalise()) std::abort();
    return std::make_shared<const tp::Config>(std::move(*cfg));
  }();
  return conf;
}

struct Site {
  std::stop_source stop;
  std::unique_ptr<tp::Server> server;

  Site() {
    const auto& conf = config();
    tp::fuzz::emptyFolder(conf->spoolDir);
    // The jobs in memory: a save costs no file, sync or rename.
    tp::Store::Options inMemory{.file = [](const std::string&) { return tp::memoryJobFile(); }};
    auto store = tp::openStore(conf->spoolDir, std::move(inMemory));
    if (!store) std::abort();
    // One save for the whole stock: the last create writes the jobs before it.
    for (size_t i = 0; i < std::size(kStock); ++i) {
      tp::Job j;
      j.queue = "office";
      j.owner = kStock[i].owner;
      j.host = "192.0.2.7";
      j.name = "Stock " + std::to_string(i + 1);
      j.format = kStock[i].format;
      j.state = kStock[i].state;
      if (j.state != "incoming") {
        j.bytes = 1000;
        j.pages = 2;
      }
      if (i + 1 < std::size(kStock)) {
        (*store)->createUnsaved(std::move(j));
      } else if (!(*store)->create(std::move(j)).status) {
        std::abort();
      }
    }
    tp::ServerParts parts;
    parts.config = std::make_shared<tp::ConfigInForce>(conf);
    parts.store = std::move(*store);
    parts.spoolQuota = std::make_shared<tp::SpoolQuota>(int64_t{1} << 30);
    server = std::make_unique<tp::Server>(std::move(parts), stop.get_token());
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tp::log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto site = std::make_unique<Site>();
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
