// Panel API requests from the outside: request bodies and headers of every
// route (sign-in, release, move, delete, card links, ...) go through the
// real router, guard and handlers of a whole server in a temporary folder.
// Nothing may crash, and every answer must be what the API promises: JSON
// ending in a line feed with the security headers.
//
// Input: byte 0 picks the route, byte 1 holds flags (bit 0: a live
// session's bearer token; bit 1: a declared Content-Length; bit 2: the
// JSON content type; bit 3: the other method), then header lines
// ("Name: value", a line "?..." is the query) up to an empty line, then
// the body.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "auth/hashes.h"
#include "base/io.h"
#include "base/log.h"
#include "http/http.h"
#include "http/router.h"
#include "server/parts.h"

namespace {

using namespace tp;

const std::string kHashKey(64, '3');

// The printer of every machine: it refuses every document at once.
class RefusingPrinter : public Printer {
 public:
  bool CanTrack() override { return true; }
  Status Cancel(std::stop_token, int) override { return Error("refused"); }
  Result<JobStateInfo> JobState(std::stop_token, int) override { return Error("refused"); }
  Result<int> Send(std::stop_token, const SendJob&) override { return Error("refused"); }
};

class FixedStatus : public StatusSource {
 public:
  PrinterStatus Status(const std::string& id) override {
    if (id == "lobby") return PrinterStatus{"fault", {"jammed"}, now()};
    return PrinterStatus{"ready", {}, now()};
  }
};

// Reads the body as the HTTP server hands it over: a declared length above
// the limit fails at once, a body past the limit fails when it gets there.
class LimitedReader : public Reader {
 public:
  LimitedReader(std::string_view s, int64_t limit, bool tooLarge) : s_(s), limit_(limit), tooLarge_(tooLarge) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (tooLarge_ || (limit_ >= 0 && pos_ > static_cast<size_t>(limit_))) {
      return Error(std::string(http::kBodyTooLarge), ErrorKind::Invalid);
    }
    size_t k = std::min(n, s_.size() - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    if (limit_ >= 0 && pos_ > static_cast<size_t>(limit_)) return Error(std::string(http::kBodyTooLarge), ErrorKind::Invalid);
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int64_t limit_;
  bool tooLarge_;
};

struct World {
  std::string dir;
  std::stop_source stop;
  std::unique_ptr<Server> srv;
  http::Router router;
  uint32_t next = 0;

  World() {
    char tmpl[] = "/tmp/tp-api-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // The world lives until the process ends; its spool goes with it.
    static std::string spool;
    spool = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(spool, ec);
    });
    log::setSink([](std::string_view) {});
    std::string key = hexDecode(kHashKey).value();
    Config c;
    c.site = "Fuzz";
    c.spoolDir = dir + "/spool";
    c.path = dir + "/tarnwey-print.json";
    c.hashKeyHex = kHashKey;
    c.logins = {true, true, true};
    PrinterCfg lobby{.id = "lobby", .name = "Lobby", .uri = "ipp://127.0.0.1:9/ipp/print", .colour = true};
    lobby.alternates = {"side"};
    PrinterCfg side{.id = "side", .name = "Side", .uri = "socket://127.0.0.1:9"};
    c.printers = {lobby, side};
    UserCfg anna{.username = "anna", .name = "Anna", .pinHash = hmacHex(key, "pin", "1234")};
    anna.cardHashes = {hmacHex(key, "card", normCard("CARD-ANNA"))};
    anna.remainingPages = 50;
    c.users = {anna, UserCfg{.username = "bob", .pinHash = hmacHex(key, "pin", "5678")}};
    if (!c.normalise()) std::abort();
    auto conf = std::make_shared<const Config>(std::move(c));
    ServerParts parts;
    parts.config = std::make_shared<ConfigInForce>(conf);
    parts.store = std::move(openStore(conf->spoolDir).value());
    parts.cards = std::move(CardLinks::open(conf->spoolDir).value());
    parts.status = std::make_shared<FixedStatus>();
    parts.printers = [](const PrinterCfg&) { return std::make_unique<RefusingPrinter>(); };
    AuthOptions ao;
    ao.key = std::string(32, 'k');
    ao.cfg = [config = parts.config] { return config->cfg(); };
    ao.cardLink = [links = parts.cards](const std::string& h) { return links->lookup(h); };
    ao.dummyHash = "pbkdf2-sha256$10000$00$AAAA";
    parts.auth = std::make_shared<Auth>(std::move(ao));
    srv = std::make_unique<Server>(std::move(parts), stop.get_token());
    if (!registerApiRoutes(router, *srv)) std::abort();
  }

  // Keeps a few documents waiting for anna.
  void stock() {
    auto held = srv->store().list([](const Job& j) { return j.owner == "anna" && (j.state == "held" || j.state == "failed"); });
    if (held.size() >= 3 || srv->store().list().size() > 1000) return;
    for (int i = 0; i < 3; ++i) {
      Job j;
      j.queue = "office";
      j.owner = i == 2 ? "bob" : "anna";
      j.name = "Doc " + std::to_string(i) + ".pdf";
      j.format = "application/pdf";
      j.pages = 1 + i * 20;
      j.state = "held";
      (void)srv->store().create(j);
    }
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = world();
  w.stock();
  static const struct {
    const char* method;
    const char* path;
  } routes[] = {{"GET", "/api/site"},       {"POST", "/api/login"},   {"POST", "/api/logout"},
                {"GET", "/api/jobs"},       {"GET", "/api/alternates"}, {"POST", "/api/release"},
                {"POST", "/api/redirect"},  {"POST", "/api/cancel"},  {"POST", "/api/link-card"},
                {"POST", "/api/elsewhere"}};
  const auto& route = routes[data[0] % (sizeof routes / sizeof routes[0])];
  uint8_t flags = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t split = rest.find("\n\n");
  std::string_view head = split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
  std::string_view body = split == std::string_view::npos ? rest : rest.substr(split + 2);

  // Every input comes from an address of its own, so that the brakes
  // against guessing never stop the sign-in below.
  uint32_t n = w.next++;
  std::string addr = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                     std::to_string(n & 255);

  http::RequestInfo info;
  info.method = (flags & 8) ? (std::string(route.method) == "GET" ? "POST" : "GET") : route.method;
  info.target = route.path;
  info.remoteAddr = addr + ":40000";
  info.headers.push_back({"Host", "127.0.0.1:8631"});
  if (flags & 1) {
    auto s = w.srv->auth()->Login("card", "", "CARD-ANNA", "lobby", addr);
    if (s) info.headers.push_back({"Authorization", "Bearer " + s->token});
  }
  if (flags & 4) info.headers.push_back({"Content-Type", "application/json"});
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.front() == '?') {
      info.target += std::string(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    info.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  info.contentLength = (flags & 2) ? static_cast<int64_t>(body.size()) : -1;

  auto [path, query] = http::splitTarget(info.target);
  http::Match m = w.router.match(info.method, path, query);
  if (m.kind != http::Match::Found) return 0;
  info.bodyLimit = m.bodyLimit;
  info.bodyTooLarge = m.bodyLimit >= 0 && info.contentLength > m.bodyLimit;
  LimitedReader reader(body, m.bodyLimit, info.bodyTooLarge);
  http::Request req(info, reader);
  http::Response r = (*m.handler)(req);

  if (r.header("X-Frame-Options") != "DENY" || r.header("Cache-Control") != "no-store") {
    fail("an answer without the security headers", r.body);
  }
  if (r.header("Content-Type") != "application/json; charset=utf-8" || r.body.empty() || r.body.back() != '\n') {
    fail("an answer that is not JSON with a line feed", r.body);
  }
  if (r.body.find('<') != std::string::npos || r.body.find('>') != std::string::npos ||
      r.body.find('&') != std::string::npos) {
    fail("markup characters in an answer", r.body);
  }
  if (r.status < 200 || r.status > 599) fail("a strange status", std::to_string(r.status));
  return 0;
}
