// Release from a phone: GET /api/phone/screen (what a release screen
// shows while nobody is signed in at it: the QR code, "Releasing from a
// phone…", a phone's results), POST /api/phone/start (what a phone's code
// opens) and POST /api/phone/login (the phone's sign-in, which uses the
// code up). The phone then uses the ordinary routes with its session,
// which is good at the code's printer only.
#include <string>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/guard.h"
#include "api/qr.h"
#include "api/routes.h"
#include "api/views.h"
#include "auth/errors.h"
#include "auth/phone_codes.h"
#include "base/text.h"
#include "server/server.h"

namespace tp::api {

namespace {

constexpr size_t kUserNameLimit = 255;
constexpr std::string_view kNotHere = "You can't print at this machine. Ask the office.";

// The phone's address for a code: <public_url>/p/<code>.
std::string phoneAddress(const Config& c, const std::string& code) {
  std::string base = c.publicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/p/" + code;
}

// The configured printer whose screen offers release from a phone.
const PrinterCfg* phonePrinter(const Config& c, const std::string& id) {
  const PrinterCfg* p = c.printerById(id);
  return p && c.phoneRelease(*p) ? p : nullptr;
}

http::Response codeRefused() { return errorAnswer(410, kPhoneCodeRefused, "code_refused"); }

}  // namespace

std::optional<http::Response> phonePrinterRefusal(const Session& s, const std::string& printer) {
  if (!s.phone || printer == s.printer) return std::nullopt;
  return errorAnswer(403, kNotHere, "not_allowed_here");
}

http::Response getPhoneScreen(Server& srv, http::Request& req) {
  std::string printer = queryValue(req.query(), "printer");
  ConfigPtr cfg = srv.cfg();
  const PrinterCfg* p = phonePrinter(*cfg, printer);
  if (!p) {
    return jsonAnswer(200, [](JsonWriter& w) { w.beginObject().field("state", "off").endObject(); });
  }
  PhoneScreen shown = srv.phoneCodes().screen(p->id);
  std::string qr = shown.code.empty() ? std::string() : qrDataUri(phoneAddress(*cfg, shown.code));
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    if (shown.phone) {
      w.field("state", "phone");
    } else if (qr.empty()) {
      w.field("state", "off");  // a public_url too long for a QR code
    } else {
      w.field("state", "code");
      w.field("qr", qr);
      w.field("expires_in", static_cast<int64_t>(std::chrono::ceil<std::chrono::seconds>(shown.left).count()));
    }
    if (shown.resultSeq) {
      w.key("result").beginObject();
      w.field("seq", static_cast<int64_t>(shown.resultSeq));
      w.key("outcome").raw(shown.resultJson);
      w.endObject();
    }
    w.endObject();
  });
}

http::Response postPhoneStart(Server& srv, http::Request& req) {
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodePhoneCode(text.value());
  if (!body) return errorAnswer(400, "bad request");
  auto printer = srv.phoneCodes().printerOf(body->code);
  ConfigPtr cfg = srv.cfg();
  const PrinterCfg* p = printer ? phonePrinter(*cfg, *printer) : nullptr;
  if (!p) return codeRefused();
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    w.field("site", cfg->site);
    w.field("provider", cfg->provider);
    // A phone has no card reader: card sign-in is not offered there.
    LoginMethods logins = cfg->logins;
    logins.card = false;
    w.key("logins");
    writeLogins(w, logins);
    w.key("printer");
    writePrinter(w, srv, *p);
    w.field("hold_hours", holdHoursOf(*cfg));
    w.endObject();
  });
}

http::Response postPhoneLogin(Server& srv, http::Request& req) {
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodeLogin(text.value());
  auto code = decodePhoneCode(text.value());
  if (!body || !code) return errorAnswer(400, "bad request");
  if (body->method != "pin" && body->method != "password") return errorAnswer(400, "bad request");
  if (!srv.auth()) return loginRefusal(signInError(SignInError::BadCredentials));

  // The code first: without a good one nothing is tried (and no wrong
  // attempt counted). It is used up only by a sign-in that succeeds.
  auto printer = srv.phoneCodes().printerOf(code->code);
  if (!printer || !phonePrinter(*srv.cfg(), *printer) || (!body->printer.empty() && body->printer != *printer))
    return codeRefused();
  std::string addr = clientAddress(req.remoteAddr());
  auto session = srv.auth()->Login(body->method, cleanText(body->username, kUserNameLimit), body->secret, *printer,
                                   addr, SignInAt::Phone);
  if (!session) return loginRefusal(session.error());
  // Of two phones signing in with one code at once, one claims it; the
  // other's new session ends at once.
  if (!srv.phoneCodes().claim(code->code, *printer, session->token)) {
    srv.auth()->Logout(session->token);
    return codeRefused();
  }
  return jsonAnswer(200, [&](JsonWriter& w) { writeJson(w, session.value()); });
}

}  // namespace tp::api
