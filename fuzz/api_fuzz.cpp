// Panel API requests from the outside: request bodies and headers of every
// route (sign-in, release, move, delete, card links, release from a phone,
// ...) go through the real router, guard and handlers of a whole server
// over a spool folder.
// Nothing may crash, and every answer must be what the API promises: JSON
// ending in a line feed with the security headers.
//
// Input: byte 0 picks the route, byte 1 holds flags (bit 0: a live
// session's bearer token; bit 1: a declared Content-Length; bit 2: the
// JSON content type; bit 3: the other method), then header lines
// ("Name: value", a line "?..." is the query) up to an empty line, then
// the body.
//
// Every input meets the same site: a fresh server whose store keeps its
// jobs in memory (memoryJobFile), over an empty spool folder (on /dev/shm
// where the machine has one, see scratch.h), holding the jobs of kStock,
// with no sessions, card links or brakes from earlier inputs, and the
// whole site is gone before the next input. So an input does the same
// whatever ran before it, and an input that leaves memory behind leaks:
// libFuzzer's leak check after an input that allocated more than it freed
// stays rare and meaningful instead of running (with the input a second
// time) after every input of a site that only grows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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
#include "scratch.h"
#include "server/parts.h"
#include "store/job_file.h"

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

// Bob's password hash: a well-formed one, checked by checkFuzzPassword.
const char* const kBobHash = "pbkdf2-sha256$10000$fuzzsalt$ZnV6emZ1enpmdXp6ZnV6emZ1enpmdXp6ZnV6emZ1eno";
const char* const kBobPassword = "bob's password";

// The password check of the site. The real one costs a key derivation of
// at least 10,000 rounds on every password sign-in (a few milliseconds),
// which would make password inputs the bulk of the run; what it reads of
// the input is the password alone, handed to the crypto library as bytes.
// This one tells a right password from a wrong one at no cost, so that the
// sign-in paths around it (brakes, sessions, the unknown person's dummy
// check, the answers) run as they do in the product.
bool checkFuzzPassword(const std::string& stored, const std::string& password) {
  return stored == kBobHash && password == kBobPassword;
}

// The configuration every input's site runs under.
const std::shared_ptr<const Config>& config() {
  static const std::shared_ptr<const Config> conf = [] {
    const std::string dir = fuzz::scratchFolder("tp-api-fuzz");
    std::string key = hexDecode(kHashKey).value();
    Config c;
    c.site = "Fuzz";
    c.spoolDir = dir + "/spool";
    c.path = dir + "/tarnwey-print.json";
    c.hashKeyHex = kHashKey;
    c.logins = {true, true, true};
    c.publicURL = "https://print.example.org:8632";  // the phone routes are open
    PrinterCfg lobby{.id = "lobby", .name = "Lobby", .uri = "ipp://127.0.0.1:9/ipp/print", .colour = true};
    lobby.alternates = {"side"};
    PrinterCfg side{.id = "side", .name = "Side", .uri = "socket://127.0.0.1:9"};
    c.printers = {lobby, side};
    UserCfg anna{.username = "anna", .name = "Anna", .pinHash = hmacHex(key, "pin", "1234")};
    anna.cardHashes = {hmacHex(key, "card", normCard("CARD-ANNA"))};
    anna.remainingPages = 50;
    UserCfg bob{.username = "bob", .pinHash = hmacHex(key, "pin", "5678")};
    bob.passwordHash = kBobHash;
    c.users = {anna, bob};
    if (!c.normalise()) std::abort();
    return std::make_shared<const Config>(std::move(c));
  }();
  return conf;
}

// The jobs every input finds, ids 1 to 5 in this order: anna's documents
// waiting (held, and failed at a machine), one she printed, and one of
// bob's she may not touch.
constexpr struct {
  const char* owner;
  const char* state;
  int pages;
} kStock[] = {
    {"anna", "held", 1}, {"anna", "held", 21}, {"bob", "held", 41}, {"anna", "failed", 3}, {"anna", "printed", 2},
};

struct World {
  std::stop_source stop;
  std::unique_ptr<Server> srv;
  http::Router router;

  World() {
    const std::shared_ptr<const Config>& conf = config();
    fuzz::emptyFolder(conf->spoolDir);
    // The jobs in memory: a save costs no file, sync or rename.
    Store::Options inMemory{.file = [](const std::string&) { return memoryJobFile(); }};
    auto store = openStore(conf->spoolDir, std::move(inMemory));
    if (!store) std::abort();
    // One save for the whole stock: the last create writes the jobs before it.
    for (size_t i = 0; i < std::size(kStock); ++i) {
      Job j;
      j.queue = "office";
      j.owner = kStock[i].owner;
      j.name = "Doc " + std::to_string(i) + ".pdf";
      j.format = "application/pdf";
      j.pages = kStock[i].pages;
      j.state = kStock[i].state;
      if (j.state == "failed") j.error = "the printer refused the document";
      if (i + 1 < std::size(kStock)) {
        (*store)->createUnsaved(std::move(j));
      } else if (!(*store)->create(std::move(j)).status) {
        std::abort();
      }
    }
    ServerParts parts;
    parts.config = std::make_shared<ConfigInForce>(conf);
    parts.store = std::move(*store);
    parts.cards = std::move(CardLinks::open(conf->spoolDir).value());
    parts.status = std::make_shared<FixedStatus>();
    parts.printers = [](const PrinterCfg&) { return std::make_unique<RefusingPrinter>(); };
    AuthOptions ao;
    ao.key = std::string(32, 'k');
    ao.cfg = [config = parts.config] { return config->cfg(); };
    ao.cardLink = [links = parts.cards](const std::string& h) { return links->lookup(h); };
    ao.dummyHash = "pbkdf2-sha256$10000$00$AAAA";
    ao.verify = checkFuzzPassword;
    parts.auth = std::make_shared<Auth>(std::move(ao));
    srv = std::make_unique<Server>(std::move(parts), stop.get_token());
    if (!registerApiRoutes(router, *srv)) std::abort();
  }
};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World w;
  static const struct {
    const char* method;
    const char* path;
  } routes[] = {{"GET", "/api/site"},       {"POST", "/api/login"},   {"POST", "/api/logout"},
                {"GET", "/api/jobs"},       {"GET", "/api/alternates"}, {"POST", "/api/release"},
                {"POST", "/api/redirect"},  {"POST", "/api/cancel"},  {"POST", "/api/link-card"},
                {"POST", "/api/elsewhere"}, {"GET", "/api/phone/screen"}, {"POST", "/api/phone/start"},
                {"POST", "/api/phone/login"}};
  const auto& route = routes[data[0] % (sizeof routes / sizeof routes[0])];
  uint8_t flags = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t split = rest.find("\n\n");
  std::string_view head = split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
  std::string_view body = split == std::string_view::npos ? rest : rest.substr(split + 2);

  const std::string addr = "10.0.0.1";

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
