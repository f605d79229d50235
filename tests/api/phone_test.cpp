// Release from a phone over the wire: what the release screen is shown
// (the QR code, "a phone is at work", the phone's results), the phone's
// sign-in with a code (good once, for two minutes, at its printer, not after
// someone signed in at the screen, under every sign-in brake), and a phone
// session that can release at the code's printer only.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "auth/phone_codes.h"
#include "base/base64.h"
#include "support/log_capture.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// A text member of a flat JSON answer ("" when absent).
std::string member(const std::string& json, const std::string& name) {
  // The closing quote of the key is part of the pattern, so just text values match. In
  // {"state":"off"}, asking for state finds the 9-character key at 1, the value starts at 10, the
  // next quote is at 13, and substr takes 13 - 1 - 9 = 3 characters: off. The value ends at the
  // first quote after it, so it must not hold an escaped one.
  std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  auto end = json.find('"', at + key.size());
  return json.substr(at + key.size(), end - at - key.size());
}

// The arguments are pasted in unescaped, so they must not hold quotes or backslashes. Without a
// printer the member is still sent, as an empty text, and the sign-in goes to the code's own
// printer.
std::string phoneLogin(const std::string& code, const std::string& pin, const std::string& printer = "") {
  return R"({"code":")" + code + R"(","method":"pin","secret":")" + pin + R"(","printer":")" + printer + R"("})";
}

class PhoneTest : public ApiTest {
 protected:
  void SetUp() override {
    // The flag is set before the base SetUp runs, and start(c) comes last, once the changes to the
    // site configuration are in place.
    startLater = true;
    ApiTest::SetUp();
    Config c = site();
    c.publicURL = "https://print.example.org:8632/";
    // Picked by its position in site(): if the printers there change order, the test of printers
    // that offer no phone release loses its "raw" case.
    c.printers[1].phoneRelease = false;  // "raw"
    start(c);
  }
  // The code lobby's screen shows now (the one in its QR code).
  std::string screenCode(const std::string& printer = "lobby") { return srv->phoneCodes().screen(printer).code; }
  // A phone's session at lobby with anna's PIN.
  std::string phoneSession(const std::string& from = "127.0.0.1") {
    // EXPECT rather than ASSERT, because ASSERT works only in functions that return void. After a
    // refused sign-in the caller goes on with whatever member() finds, "" when there is no token.
    WireReply r = post("/api/phone/login", phoneLogin(screenCode(), "1234"), "", {}, from);
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r.body, "token");
  }
};

TEST_F(PhoneTest, TheScreenShowsAQrCodeOfThePhoneAddressWhereThePrinterOffersIt) {
  WireReply r = get("/api/phone/screen?printer=lobby");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(member(r.body, "state"), "code");
  std::string qr = member(r.body, "qr");
  const std::string prefix = "data:image/svg+xml;base64,";
  // This has to be an ASSERT: the substr below throws when qr is shorter than the prefix.
  ASSERT_EQ(qr.substr(0, prefix.size()), prefix);
  auto svg = base64DecodeStrict(qr.substr(prefix.size()));
  ASSERT_TRUE(svg);
  EXPECT_NE(svg.value().find("<svg"), std::string::npos);
  // A code just made has its whole life ahead of it: the same 120 seconds whose edge the 119 s and
  // 120 s cases below try out.
  EXPECT_NE(r.body.find("\"expires_in\":120"), std::string::npos) << r.body;
  // Not offered: phone_release false, not a release screen, no such printer.
  for (const char* printer : {"raw", "back", "nowhere", ""}) {
    WireReply off = get(std::string("/api/phone/screen?printer=") + printer);
    // The whole body is compared, so a printer that exists but is not offered gets the same answer
    // as one that does not exist.
    EXPECT_EQ(bodyJson(off), R"({"state":"off"})") << printer;
  }
}

TEST_F(PhoneTest, ACodeOpensThePhonePageOfItsPrinter) {
  WireReply r = post("/api/phone/start", R"({"code":")" + screenCode() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  // No card here, in line with the 400 that a card sign-in from a phone gets in the next test.
  EXPECT_NE(r.body.find(R"("logins":{"card":false,"pin":true,"password":true})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("printer":{"id":"lobby","name":"Lobby copier")"), std::string::npos) << r.body;
  WireReply bad = post("/api/phone/start", R"({"code":"abcdefghijkm"})");
  EXPECT_EQ(bad.status, 410);
  // The member named code in an error answer is the kind of error, not the phone's code.
  EXPECT_EQ(member(bad.body, "code"), "code_refused");
}

TEST_F(PhoneTest, ACodeIsGoodForOneSignInWithinTwoMinutesAtItsPrinter) {
  // The code is fetched by a function, not stored as a text, so that it is made when the loop
  // reaches the case, after the reset there, and not while the table is built.
  struct Case {
    std::string what;
    std::function<std::string()> code;  // also sets the scene
    std::string body;                   // with CODE for the code
    int status;
  };
  // Works on its own copy of the body, so a case can be filled in twice. The body must contain
  // CODE: otherwise find gives npos and replace throws.
  auto with = [](std::string body, const std::string& code) {
    return body.replace(body.find("CODE"), 4, code);
  };
  std::vector<Case> cases = {
      {"fresh", [&] { return screenCode("side"); }, phoneLogin("CODE", "1234"), 200},
      {"wrong PIN", [&] { return screenCode("side"); }, phoneLogin("CODE", "9999"), 401},
      {"another printer named", [&] { return screenCode("side"); }, phoneLogin("CODE", "1234", "lobby"), 410},
      {"a card from a phone", [&] { return screenCode("side"); },
       R"({"code":"CODE","method":"card","secret":"CARD-BOB-1"})", 400},
      {"119 s old",
       [&] {
         // The code is taken before the clock moves; asking the screen afterwards could give a
         // newer one.
         std::string c = screenCode("side");
         advance(119s);
         return c;
       },
       phoneLogin("CODE", "1234"), 200},
      {"120 s old",
       [&] {
         std::string c = screenCode("side");
         // The limit itself is already too late: 119 s still signs in, 120 s does not.
         advance(120s);
         return c;
       },
       phoneLogin("CODE", "1234"), 410},
      {"someone signed in at the screen since",
       [&] {
         std::string c = screenCode("side");
         // An ordinary sign-in at the same printer, made after the code was shown, is enough to
         // void it although no time has passed and no phone has used it.
         EXPECT_EQ(post("/api/login", R"({"method":"pin","secret":"1234","printer":"side"})").status, 200);
         return c;
       },
       phoneLogin("CODE", "1234"), 410},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv->phoneCodes().screenSignedIn("side");  // a fresh code for every case
    std::string code = c.code();
    // This address sends one wrong PIN in the whole table, well below the five that bring the
    // address brake.
    WireReply r = post("/api/phone/login", with(c.body, code), "", {}, "127.0.0.9");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(member(r.body, "printer"), "side");
      // Exactly the same request again, so the spent code is what turns 200 into 410.
      WireReply again = post("/api/phone/login", with(c.body, code), "", {}, "127.0.0.9");
      EXPECT_EQ(again.status, 410) << "used once";
      EXPECT_EQ(member(again.body, "error"), std::string(kPhoneCodeRefused));
      // Ends the phone's session so that the next case finds the printer free: a screen with a
      // phone at work shows no code.
      srv->phoneCodes().ended(member(r.body, "token"));
    }
    if (c.status == 401) {
      // A wrong PIN does not use the code up.
      WireReply right = post("/api/phone/login", phoneLogin(code, "1234"), "", {}, "127.0.0.9");
      EXPECT_EQ(right.status, 200);
      srv->phoneCodes().ended(member(right.body, "token"));
    }
  }
}

TEST_F(PhoneTest, EveryBrakeOfSignInHoldsOnThePhone) {
  // Five wrong PINs from the phone's address: the sixth waits, even right.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(post("/api/phone/login", phoneLogin(screenCode(), "0000"), "", {}, "127.0.0.7").status, 401);
  }
  // Code and PIN are both right here, so the 429 comes from the address's earlier failures alone.
  WireReply r = post("/api/phone/login", phoneLogin(screenCode(), "1234"), "", {}, "127.0.0.7");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(member(r.body, "code"), "too_many");
  EXPECT_FALSE(r.header("Retry-After").empty());
  // Another address is not held up, and the code was not used.
  EXPECT_EQ(post("/api/phone/login", phoneLogin(screenCode(), "1234"), "", {}, "127.0.0.8").status, 200);
}

TEST_F(PhoneTest, OfPhonesRacingForOneCodeOneSignsIn) {
  std::string code = screenCode();
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < 6; i++) {
    // The counter is copied because the loop changes it while the threads run. The rest is shared
    // by reference, which holds because the threads are joined before those variables go away.
    phones.emplace_back([&, i] {
      WireReply r = post("/api/phone/login", phoneLogin(code, i % 2 ? "1234" : "5678"), "", {},
                         "127.0.1." + std::to_string(i + 1));
      if (r.status == 200) ok++;
      if (r.status == 410) refused++;
    });
  }
  for (auto& p : phones) p.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(srv->auth()->sessionCount(), 1u) << "the losers' sessions ended at once";
}

TEST_F(PhoneTest, APhoneSessionReleasesAtItsCodesPrinterOnlyAndTheScreenShowsTheResult) {
  int64_t report = addJob("anna", "Report.pdf", 2);
  std::string token = phoneSession("127.0.0.5");
  auto as = [&](const char* path, const std::string& body) { return post(path, body, token, {}, "127.0.0.5"); };

  WireReply screen = get("/api/phone/screen?printer=lobby");
  // The exact body shows that the screen learns the state and nothing else: no QR code and not who
  // signed in.
  EXPECT_EQ(bodyJson(screen), R"({"state":"phone"})");

  WireReply jobs = get("/api/jobs", token, {}, "127.0.0.5");
  ASSERT_EQ(jobs.status, 200);
  EXPECT_NE(jobs.body.find(R"("printers":[{"id":"lobby")"), std::string::npos) << jobs.body;
  EXPECT_EQ(jobs.body.find(R"("id":"side")"), std::string::npos) << "only the code's printer: " << jobs.body;

  const std::string ids = "[" + std::to_string(report) + "]";
  const std::string notHere = R"({"error":"You can't print at this machine. Ask the office.","code":"not_allowed_here"})";
  // The job is anna's own, so the refusal is about the printer named in the request.
  EXPECT_EQ(bodyJson(as("/api/release", R"({"printer":"side","ids":)" + ids + "}")), notHere);
  EXPECT_EQ(bodyJson(as("/api/redirect", R"({"printer":"side","ids":)" + ids + "}")), notHere);
  EXPECT_EQ(as("/api/link-card", R"({"card":"04A2197F"})").status, 403);

  // Released at lobby (which does not answer here: the document fails,
  // which is a result like any other).
  WireReply done = as("/api/release", R"({"ids":)" + ids + "}");
  ASSERT_EQ(done.status, 200) << done.body;
  screen = get("/api/phone/screen?printer=lobby");
  // The code is back as soon as the release is answered, before the phone signs out below.
  EXPECT_EQ(member(screen.body, "state"), "code") << "a fresh code once the phone released";
  EXPECT_NE(screen.body.find(R"("result":{"seq":)"), std::string::npos) << screen.body;
  // The screen gets the same JSON that the phone got as its answer, nested under outcome.
  EXPECT_NE(screen.body.find("\"outcome\":" + bodyJson(done)), std::string::npos) << screen.body;

  // Done: the session ends.
  EXPECT_EQ(as("/api/logout", "{}").status, 200);
  EXPECT_EQ(get("/api/jobs", token, {}, "127.0.0.5").status, 401);
}

TEST_F(PhoneTest, ThePhoneSessionEndsAfterTwoMinutesUnusedAndTheScreenGetsACodeAgain) {
  std::string token = phoneSession();
  // The request at 100 s restarts the idle time. At 200 s the session is older than two minutes
  // but has been idle for 100 s, so the screen still says phone. Another 121 s passes the limit,
  // even if counted from the screen's own request.
  advance(100s);
  EXPECT_EQ(get("/api/jobs", token).status, 200);
  advance(100s);
  EXPECT_EQ(member(get("/api/phone/screen?printer=lobby").body, "state"), "phone");
  advance(121s);
  EXPECT_EQ(get("/api/jobs", token).status, 401);
  EXPECT_EQ(member(get("/api/phone/screen?printer=lobby").body, "state"), "code");
}

TEST_F(PhoneTest, ThePhonePageIsServedForAnyCodeAndNoCodeIsLogged) {
  // Set up before the first code is made, so that log lines from then on are captured.
  LogCapture logs;
  std::string code = screenCode();
  WireReply page = get("/p/" + code);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/panel/phone.js"), std::string::npos);
  // The code is part of the page's address; this header keeps the browser from passing that
  // address on in a Referer.
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(get("/p/").status, 404);
  EXPECT_EQ(get("/panel/phone.js").status, 200);
  // The answer does not matter here: the call hands the server the code in a body, after the path
  // above, as another chance for it to reach the log.
  post("/api/phone/start", R"({"code":")" + code + R"("})");
  phoneSession();
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(code), std::string::npos) << line;
}

}  // namespace
}  // namespace tp::test
