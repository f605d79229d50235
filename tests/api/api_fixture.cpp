/*
 * Runs a whole panel API inside the test process and talks to it over a socket. site() fills a
 * configuration and sets hashKey, and start() turns it into a store, card links, sign-in and
 * server, puts the routes on a router and listens on a free port. get() and post() build their
 * bytes with request() and send them through raw(), so they need that port, while addJob() writes
 * straight to the store. One clock, shifted by skew_, is shared by the configuration, sign-in and
 * the server.
 */
#include "api_fixture.h"

#include <filesystem>

#include "api/api.h"
#include "auth/card_links.h"
#include "auth/hashes.h"
#include "base/format.h"
#include "base/random.h"
#include "http/router.h"
#include "forward/printer.h"
#include "panel/panel.h"
#include "server/parts.h"
#include "store/store.h"

namespace tp::test {

// A state set by the test keeps the check time it was given; the fallback for an unknown id takes
// the real time on each call, not the clock that advance() shifts.
PrinterStatus FakeStatus::Status(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = m_.find(id);
  if (it != m_.end()) return it->second;
  return PrinterStatus{"ready", {}, now()};
}

void FakeStatus::set(const std::string& id, PrinterStatus s) {
  std::lock_guard lk(mu_);
  m_[id] = std::move(s);
}

std::string bodyJson(const WireReply& r) {
  std::string b = r.body;
  // The wire body ends in a line feed that expected texts leave out. Just one is removed, and the
  // empty check comes first because back() on an empty string is undefined.
  if (!b.empty() && b.back() == '\n') b.pop_back();
  return b;
}

// Both hashes read hashKey, so site() has to run before either is called. Card numbers pass
// through normCard first.
std::string ApiTest::pinHash(const std::string& pin) const { return hmacHex(hashKey, "pin", pin); }
std::string ApiTest::cardHash(const std::string& card) const { return hmacHex(hashKey, "card", normCard(card)); }

Config ApiTest::site() {
  Config c;
  c.site = "Test <site> & co";
  c.provider = "Acme Services";
  c.holdHours = 12;
  c.spoolDir = dir.file("spool");
  c.path = dir.file("tarnwey-print.json");
  c.logins = LoginMethods{true, true, true};
  c.hashKeyHex = std::string(64, 'a');
  // Has to come before the users below, whose PIN and card hashes are made with this key.
  hashKey = hexDecode(c.hashKeyHex).value();

  PrinterCfg lobby;
  lobby.id = "lobby";
  lobby.name = "Lobby copier";
  lobby.location = "Ground floor";
  lobby.uri = "ipp://127.0.0.1:9/ipp/print";
  lobby.colour = true;
  lobby.alternates = {"side"};
  PrinterCfg rawP;
  rawP.id = "raw";
  rawP.name = "Raw copier";
  rawP.uri = "socket://127.0.0.1:9";
  rawP.colour = true;
  PrinterCfg side;
  side.id = "side";
  side.name = "Side printer";
  side.location = "First floor";
  side.uri = "ipp://127.0.0.1:9/ipp/print";
  side.releaseAccess = ReleaseAccess{"groups", {}, {"finance"}};
  PrinterCfg back;
  back.id = "back";
  back.name = "Back office";
  back.uri = "ipp://127.0.0.1:9/ipp/print";
  back.releaseStation = false;
  // The order counts: RawReleaseTest reaches "raw" as printers[1], and the expected JSON lists the
  // machines in this order.
  c.printers = {lobby, rawP, side, back};

  UserCfg anna;
  anna.username = "anna";
  anna.name = "Anna Archer";
  anna.pinHash = pinHash("1234");
  anna.groups = {"finance"};
  UserCfg bob;
  bob.username = "bob";
  bob.name = "Bob <Builder>";
  bob.pinHash = pinHash("5678");
  bob.remainingPages = 5;
  bob.cardHashes = {cardHash("CARD-BOB-1")};
  UserCfg cara;
  cara.username = "cara";
  cara.pinHash = pinHash("2468");
  cara.colourAllowed = false;
  cara.forceDuplex = true;
  c.users = {anna, bob, cara};
  return c;
}

void ApiTest::SetUp() {
  if (!startLater) start(site());
}

void ApiTest::start(Config c) {
  Status st = c.normalise();
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto conf = std::make_shared<const Config>(std::move(c));

  // Reads skew_ at each call, so advance() reaches every holder of this clock at once without a
  // restart.
  auto clock = [this] { return now() + Duration(skew_.load()); };
  ServerParts parts;
  parts.config = std::make_shared<ConfigInForce>(conf, clock);
  auto store = openStore(conf->spoolDir);
  // ASSERT leaves only start(), so a failure here leaves srv and httpd null; TearDown() allows for
  // that.
  ASSERT_TRUE(store.ok()) << store.error().message();
  parts.store = std::move(store.value());
  auto cards = CardLinks::open(conf->spoolDir);
  ASSERT_TRUE(cards.ok()) << cards.error().message();
  parts.cards = std::move(cards.value());
  parts.status = status;
  parts.clock = clock;

  AuthOptions ao;
  ao.key = randomBytes(32);
  // Captures its own shared pointer rather than parts, which is moved into the server below.
  ao.cfg = [config = parts.config] { return config->cfg(); };
  ao.cardLink = [links = parts.cards](const std::string& h) { return links->lookup(h); };
  ao.now = clock;
  ao.dummyHash = "pbkdf2-sha256$10000$00$AAAA";
  parts.auth = std::make_shared<Auth>(std::move(ao));
  srv = std::make_unique<Server>(std::move(parts), stop.get_token());

  router = std::make_shared<http::Router>();
  // Routes are registered before the server listens, so the first request already finds them.
  ASSERT_TRUE(registerApiRoutes(*router, *srv).ok());
  ASSERT_TRUE(registerPanelRoutes(*router).ok());
  engine = std::make_shared<http::Engine>();
  http::ServerOptions so;
  // Port 0 lets the system choose a free port; the real number is read back after start().
  so.listen = "127.0.0.1:0";
  httpd = std::make_unique<http::Server>(router, so, engine);
  Status started = httpd->start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  port = httpd->port();
}

// The HTTP side is shut down and destroyed before srv, because the API routes were registered
// against *srv.
void ApiTest::TearDown() {
  stop.request_stop();
  if (httpd) (void)httpd->shutdown(std::chrono::seconds(5));
  if (engine) engine->stop();
  httpd.reset();
  srv.reset();
}

std::string ApiTest::request(const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body, bool withLength) {
  return buildRequest(method, target, port, headers, body, withLength);
}

WireReply ApiTest::raw(const std::string& bytes, const std::string& from) {
  auto r = sendRaw(port, bytes, from);
  EXPECT_TRUE(r.has_value()) << "no answer to:\n" << bytes.substr(0, 300);
  return r.value_or(WireReply{});
}

WireReply ApiTest::get(const std::string& target, const std::string& token,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& from) {
  auto hs = headers;
  if (!token.empty()) hs.emplace_back("Authorization", "Bearer " + token);
  return raw(request("GET", target, hs, ""), from);
}

WireReply ApiTest::post(const std::string& target, const std::string& json, const std::string& token,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& from) {
  auto hs = headers;
  bool typed = false;
  // Header names are compared without case, so a caller's own content type, even "content-type",
  // replaces the default instead of being sent beside it.
  for (const auto& h : hs) {
    if (asciiEqualFold(h.first, "Content-Type")) typed = true;
  }
  if (!typed) hs.emplace_back("Content-Type", "application/json");
  if (!token.empty()) hs.emplace_back("Authorization", "Bearer " + token);
  return raw(request("POST", target, hs, json), from);
}

std::string ApiTest::signIn(const std::string& pin, const std::string& printer) {
  auto r = post("/api/login", R"({"method":"pin","secret":")" + pin + R"(","printer":")" + printer + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto at = r.body.find("\"token\":\"");
  if (at == std::string::npos) return "";
  // The 9 skips the characters of "token":" including its quotes; the 48 after them are the token.
  return r.body.substr(at + 9, 48);
}

int64_t ApiTest::addJob(const std::string& owner, const std::string& name, int pages, int copies,
                        const std::string& state, const std::string& printer) {
  Job j;
  j.created = created;
  j.queue = "office";
  j.owner = owner;
  j.host = "10.0.0.9";
  j.name = name;
  j.format = "application/pdf";
  j.pages = pages;
  j.copies = copies;
  j.state = "incoming";
  auto made = srv->store().create(j);
  EXPECT_TRUE(made.status.ok());
  int64_t id = made.job.id;
  // The job is created as "incoming" and then changed by an update, which sets state and printer
  // together.
  auto changed = srv->store().update(id, [&](Job& job) {
    job.state = state;
    job.printer = printer;
    return Status();
  });
  EXPECT_TRUE(changed.status.ok());
  return id;
}

}  // namespace tp::test
