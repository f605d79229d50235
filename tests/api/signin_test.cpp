// GET /api/site aside, the sign-in routes: login answers, the 429 brake,
// logout, and linking cards.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace tp::test {
namespace {

std::string login(const std::string& method, const std::string& secret, const std::string& user = "") {
  return R"({"method":")" + method + R"(","username":")" + user + R"(","secret":")" + secret +
         R"(","printer":"lobby"})";
}

// The session answer without its random token.
std::string withoutToken(const std::string& json) {
  auto at = json.find("\"token\":\"");
  if (at == std::string::npos) return json;
  return json.substr(0, at + 9) + "T" + json.substr(at + 9 + 48);
}

TEST_F(ApiTest, LoginAnswers) {
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string failed = R"({"error":"We couldn't sign you in. Check your details and try again."})";
  std::vector<Case> cases = {
      {"PIN", login("pin", "1234"), 200, R"({"token":"T","username":"anna","name":"Anna Archer","printer":"lobby"})"},
      {"wrong PIN", login("pin", "1235"), 401, failed},
      {"configured card", login("card", "CARD-BOB-1"), 200,
       R"({"token":"T","username":"bob","name":"Bob \u003cBuilder\u003e","printer":"lobby"})"},
      {"the same card read with other separators", login("card", "card:bob 1"), 200,
       R"({"token":"T","username":"bob","name":"Bob \u003cBuilder\u003e","printer":"lobby"})"},
      {"unknown card", login("card", "04-A2-19-7F"), 404, R"({"error":"card not linked","code":"unknown_card"})"},
      {"unknown method", login("fax", "1234"), 401, failed},
      {"password of someone without one", login("password", "secret", "anna"), 401, failed},
      {"member names in any case", R"({"METHOD":"pin","Secret":"1234","printer":"lobby"})", 200,
       R"({"token":"T","username":"anna","name":"Anna Archer","printer":"lobby"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireReply r = post("/api/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(withoutToken(bodyJson(r)), c.answer);
  }
}

class LoginMethodsOffTest : public ApiTest {
 protected:
  void SetUp() override {
    startLater = true;
    ApiTest::SetUp();
    Config c = site();
    c.logins = LoginMethods{false, true, false};
    start(c);
  }
};

TEST_F(LoginMethodsOffTest, AMethodTurnedOffIsRefusedAsSuch) {
  for (const char* body : {R"({"method":"card","secret":"CARD-BOB-1"})", R"({"method":"password","username":"anna","secret":"x"})"}) {
    WireReply r = post("/api/login", body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(bodyJson(r), R"({"error":"this sign-in method is turned off"})");
  }
  EXPECT_EQ(post("/api/login", login("pin", "1234")).status, 200);
}

TEST_F(ApiTest, TooManyAttemptsAnswer429WithRetryAfter) {
  // Five wrong PINs from one address within a minute: the sixth attempt is
  // held off for the rest of that minute, right PIN or not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/api/login", login("pin", "9999")).status, 401);
  WireReply r = post("/api/login", login("pin", "1234"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "60");
  EXPECT_EQ(bodyJson(r), R"({"code":"too_many","error":"Too many attempts. Try again in 60 seconds."})");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
}

TEST_F(ApiTest, ALongLockIsAnnouncedInMinutes) {
  // Wrong passwords for one user name, each a minute apart so that the
  // address brake never holds: the 5th locks the name for 30 s, the 6th
  // for 1 min, the 7th for 2 min.
  auto wrong = [&] { return post("/api/login", login("password", "nope", "dora")).status; };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(wrong(), 401);
    advance(std::chrono::seconds(61));
  }
  EXPECT_EQ(wrong(), 401);  // 30 s lock ran out: the 6th counts
  advance(std::chrono::seconds(121));
  EXPECT_EQ(wrong(), 401);  // the 7th: 2 min
  advance(std::chrono::seconds(25));
  WireReply r = post("/api/login", login("password", "nope", "DORA"));
  EXPECT_EQ(r.status, 429);
  // 120 s from the 7th attempt, 25 s of them skipped; the clock runs on
  // while the attempts are checked, so a second or two may be gone too.
  int retryAfter = std::atoi(r.header("Retry-After").c_str());
  EXPECT_LE(retryAfter, 95);
  EXPECT_GE(retryAfter, 85);
  EXPECT_EQ(bodyJson(r), R"({"code":"too_many","error":"Too many attempts. Try again in 2 minutes."})");
}

TEST_F(ApiTest, LogoutNeedsNoSession) {
  WireReply none = post("/api/logout", "{}");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(bodyJson(none), R"({"ok":true})");
  EXPECT_EQ(post("/api/logout", "{}", "not-a-token").status, 200);

  std::string token = signIn("1234");
  ASSERT_EQ(get("/api/jobs", token).status, 200);
  EXPECT_EQ(post("/api/logout", "{}", token).status, 200);
  EXPECT_EQ(get("/api/jobs", token).status, 401);
}

TEST_F(ApiTest, LinkingCards) {
  const std::string linked = R"({"ok":true,"message":"Card linked. You can now use this card to sign in."})";
  EXPECT_EQ(post("/api/link-card", R"({"card":"NEW-1"})").status, 401);

  std::string anna = signIn("1234");
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"only separators", R"({"card":" -: - "})", 400, R"({"error":"bad request"})"},
      {"only white space", R"({"card":"\t \r\n\u000b"})", 400, R"({"error":"bad request"})"},
      {"no card", R"({})", 400, R"({"error":"bad request"})"},
      {"not a text", R"({"card":42})", 400, R"({"error":"bad request"})"},
      {"a new card", R"({"card":"04:A2:19:7F"})", 200, linked},
      {"the same card again, written otherwise", R"({"card":"04a2197f"})", 200, linked},
      {"a second card", R"({"card":"55-66"})", 409,
       R"({"code":"has_card","error":"you already have a card linked; confirm to replace it"})"},
      {"someone else's configured card", R"({"card":"CARD-BOB-1","replace":true})", 409,
       R"({"code":"card_taken","error":"this card is already linked to someone else; ask the office"})"},
      {"the second card, replacing", R"({"card":"55-66","replace":true})", 200, linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireReply r = post("/api/link-card", c.body, anna);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bodyJson(r), c.answer);
  }
  // The replaced card no longer signs in; the new one signs in as anna.
  EXPECT_EQ(post("/api/login", login("card", "04:A2:19:7F")).status, 404);
  WireReply r = post("/api/login", login("card", "5566"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("username":"anna")"), std::string::npos);
}

TEST_F(ApiTest, ProbingOtherPeoplesCardsIsBraked) {
  // Each refusal tells that a card number belongs to someone: after five
  // within a minute the address has to wait.
  std::string anna = signIn("1234");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/api/link-card", R"({"card":"CARD-BOB-1"})", anna).status, 409);
    advance(std::chrono::seconds(1));
  }
  auto evs = srv->auth()->events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, "card_link_rate_limited");
  EXPECT_EQ(evs.back().detail, "5 cards already linked to others tried from 127.0.0.1 within a minute");

  WireReply held = post("/api/link-card", R"({"card":"any-card-at-all"})", anna);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.header("Retry-After"), "55");
  EXPECT_EQ(bodyJson(held), R"({"code":"too_many","error":"Too many attempts. Try again in 55 seconds."})");
  // Another address is not held; this one is again once the first refusal
  // is a minute old.
  std::string fromElsewhere = post("/api/login", R"({"method":"pin","secret":"1234"})", "", {}, "127.0.0.3").body;
  std::string other = fromElsewhere.substr(fromElsewhere.find("\"token\":\"") + 9, 48);
  EXPECT_EQ(post("/api/link-card", R"({"card":"CARD-BOB-1"})", other, {}, "127.0.0.3").status, 409);
  advance(std::chrono::seconds(56));
  EXPECT_EQ(post("/api/link-card", R"({"card":"CARD-BOB-1"})", anna).status, 409);
}

}  // namespace
}  // namespace tp::test
