// GET /api/site, POST /api/login, POST /api/logout, POST /api/link-card.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/card_brake.h"
#include "api/guard.h"
#include "api/routes.h"
#include "api/views.h"
#include "auth/card_links.h"
#include "auth/errors.h"
#include "auth/hashes.h"
#include "auth/phone_codes.h"
#include "base/text.h"
#include "server/server.h"

namespace tp::api {

namespace {

constexpr size_t kUserNameLimit = 255;
constexpr std::string_view kSignInFailed = "We couldn't sign you in. Check your details and try again.";
constexpr std::string_view kCardLinked = "Card linked. You can now use this card to sign in.";

// Retry-After: whole seconds, rounded up, at least 1.
std::string retryAfter(Duration wait) {
  double secs = std::chrono::duration<double>(wait).count();
  double whole = std::floor(secs + 0.999);
  return std::to_string(static_cast<long long>(std::max(1.0, whole)));
}

// A card number with nothing in it but white space and separators: a
// reader that sent only its end of line, never a card.
bool blankCard(std::string_view card) {
  for (char c : normCard(card)) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int holdHoursOf(const Config& c) { return static_cast<int>(c.holdPeriod().count()); }

http::Response getSite(Server& srv, http::Request&) {
  ConfigPtr cfg = srv.cfg();
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    w.field("site", cfg->site);
    w.field("provider", cfg->provider);
    w.key("logins");
    writeLogins(w, cfg->logins);
    writePrinters(w, srv, *cfg, [](const PrinterCfg& p) { return p.isReleaseStation(); });
    w.field("hold_hours", holdHoursOf(*cfg));
    w.endObject();
  });
}

http::Response postLogin(Server& srv, http::Request& req) {
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodeLogin(text.value());
  if (!body) return errorAnswer(400, "bad request");
  if (!srv.auth()) return errorAnswer(401, kSignInFailed);
  std::string user = cleanText(body->username, kUserNameLimit);
  auto session = srv.auth()->Login(body->method, user, body->secret, body->printer, clientAddress(req.remoteAddr()));
  if (session) {
    // The code the screen showed was for whoever stands there now, who
    // has just signed in at it: no phone may use it any more.
    if (!body->printer.empty()) srv.phoneCodes().screenSignedIn(body->printer);
    return jsonAnswer(200, [&](JsonWriter& w) { writeJson(w, session.value()); });
  }
  return loginRefusal(session.error());
}

http::Response loginRefusal(const Error& err) {
  switch (signInErrorOf(err).value_or(SignInError::BadCredentials)) {
    case SignInError::CardNotLinked:
      return errorAnswer(404, "card not linked", "unknown_card");
    case SignInError::TooMany: {
      auto wait = tooManyWait(err).value_or(std::chrono::seconds(60));
      http::Response r = codeAnswer(429, "too_many", err.message());
      r.set("Retry-After", retryAfter(wait));
      return r;
    }
    case SignInError::MethodOff:
      return errorAnswer(403, err.message());
    default:
      return errorAnswer(401, kSignInFailed);
  }
}

http::Response postLogout(Server& srv, http::Request& req) {
  std::string token = bearerToken(req);
  srv.phoneCodes().ended(token);
  if (srv.auth()) srv.auth()->Logout(token);
  return okAnswer();
}

http::Response postLinkCard(Server& srv, CardBrake& brake, http::Request& req, const Session& s) {
  // A phone has no card reader: a card number from it was typed by hand.
  if (s.phone) return errorAnswer(403, "cards are linked at the copier's screen", "not_on_phone");
  std::string addr = clientAddress(req.remoteAddr());
  if (Duration wait = brake.wait(addr, srv.clock()); wait > Duration::zero()) {
    http::Response r = codeAnswer(429, "too_many", tooManyMessage(wait));
    r.set("Retry-After", retryAfter(wait));
    return r;
  }
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodeLinkCard(text.value());
  if (!body || blankCard(body->card)) return errorAnswer(400, "bad request");
  if (!srv.cards()) return errorAnswer(500, "could not save the card");

  ConfigPtr cfg = srv.cfg();
  KnownCards known;
  for (const auto& u : cfg->users) {
    for (const auto& h : u.cardHashes) known[h] = u.username;
  }
  Status st = srv.cards()->link(srv.auth()->cardHash(body->card), s.username, body->replace, known);
  if (st) return okAnswer(kCardLinked);
  const Error& err = st.error();
  switch (signInErrorOf(err).value_or(SignInError::BadCredentials)) {
    case SignInError::HasCard:
      return codeAnswer(409, "has_card", err.message());
    case SignInError::CardTaken:
      if (brake.refused(addr, srv.clock()) && srv.auth()) {
        srv.auth()->event("card_link_rate_limited",
                        fmt::format("{} cards already linked to others tried from {} within a minute",
                                    CardBrake::kCardProbes, addr));
      }
      return codeAnswer(409, "card_taken", err.message());
    case SignInError::NotSetUpForCards:
      // The portal's refusal is meant for the person: "could not save the
      // card" would send them looking for a fault that is not there.
      return errorAnswer(403, err.message(), "not_set_up");
    default:
      return errorAnswer(500, "could not save the card");
  }
}

http::Response notFound(Server&, http::Request&) { return errorAnswer(404, "not found"); }

}  // namespace tp::api
