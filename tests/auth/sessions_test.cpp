// Sessions: checks, idle ends, address changes and the limits.
#include <gtest/gtest.h>

#include <thread>

#include "auth_fixture.h"
#include "base/json_writer.h"

namespace tp {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::AuthTest;
using testing::person;

TEST_F(AuthTest, CheckIdleAndLogout) {
  auto s = login("pin", "", "1234");
  ASSERT_TRUE(s);
  EXPECT_FALSE(auth->Check("", "10.0.0.1"));
  std::string forged = s->token;
  // Swapping the first character for a different one gives a token of the right length that is
  // certain not to equal the real one.
  forged[0] = forged[0] == '0' ? '1' : '0';
  EXPECT_FALSE(auth->Check(forged, "10.0.0.1"));

  // Used within two minutes: kept, and each use counts as new.
  clock += minutes(2);
  ASSERT_TRUE(auth->Check(s->token, "10.0.0.1"));
  EXPECT_EQ(auth->Check(s->token, "10.0.0.1")->seen, clock);
  // Counted from the last use, not from the sign-in: exactly two minutes was still accepted above,
  // one second more is not.
  clock += minutes(2) + seconds(1);
  EXPECT_FALSE(auth->Check(s->token, "10.0.0.1"));
  // The failed check has also removed the session, not merely refused it.
  EXPECT_EQ(auth->sessionCount(), 0u);

  auto t = login("pin", "", "1234");
  auth->Logout(t->token);
  auth->Logout(t->token);  // not held any more: no error
  auth->Logout("");
  EXPECT_FALSE(auth->Check(t->token, "10.0.0.1"));
}

TEST_F(AuthTest, SessionUsedFromAnotherAddressIsSignedOut) {
  auto s = login("card", "", "04a23b1c", "10.0.0.1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(auth->Check(s->token, "10.0.0.2"));
  auto evs = eventsOf("session_address_mismatch");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "session of jsmith (signed in from 10.0.0.1) used from 10.0.0.2; signed out");
  // The first address cannot use it either afterwards.
  EXPECT_FALSE(auth->Check(s->token, "10.0.0.1"));
}

TEST_F(AuthTest, SixthSessionOfAPersonEndsTheirLeastRecentlyUsed) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; i++) {
    tokens.push_back(login("pin", "", "1234")->token);
    // Distinct times give the five sessions a clear order of last use.
    clock += seconds(1);
  }
  auto other = login("pin", "", "5678");
  ASSERT_TRUE(auth->Check(tokens[0], "10.0.0.1"));  // the first is now the most recently used
  // A password sign-in with a domain counts towards the same person as the PIN ones. It is the
  // sixth, and since the first was just used, the second goes. Five remain, plus the other
  // person's one.
  tokens.push_back(login("password", "CORP\\jsmith", "secret")->token);
  EXPECT_EQ(auth->sessionCount(), 6u);
  EXPECT_FALSE(auth->Check(tokens[1], "10.0.0.1"));
  for (size_t i : {0u, 2u, 3u, 4u, 5u}) EXPECT_TRUE(auth->Check(tokens[i], "10.0.0.1")) << i;
  EXPECT_TRUE(auth->Check(other->token, "10.0.0.1"));
  // Reaching the limit of one person is not reported; the event belongs to the server-wide limit.
  EXPECT_TRUE(eventsOf("session_limit").empty());
}

TEST_F(AuthTest, SignInCleansUpIdleSessions) {
  (void)login("pin", "", "1234");
  (void)login("pin", "", "5678");
  clock += minutes(3);
  (void)login("card", "", "ca11");
  // The count is read without checking the old tokens, so it must be the third sign-in that
  // removed the two idle sessions.
  EXPECT_EQ(auth->sessionCount(), 1u);
}

TEST_F(AuthTest, ServerKeepsAtMost500Sessions) {
  // The configuration is copied, changed and swapped in as a whole, leaving the one held before
  // untouched.
  auto c = std::make_shared<Config>(*cfg);
  c->users.clear();
  // This makes 501 people, user0 to user500: 500 to fill the server and one more to overflow it.
  // With one session each, the limit per person plays no part.
  for (int i = 0; i <= 500; i++) c->users.push_back(person("user" + std::to_string(i), "", "p" + std::to_string(i)));
  cfg = c;
  std::vector<std::string> tokens;
  for (int i = 0; i < 500; i++) {
    auto s = login("pin", "", "p" + std::to_string(i), "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    ASSERT_TRUE(s) << i;
    tokens.push_back(s->token);
    // 500 steps of 100 ms come to 50 s, so the sessions differ in age yet none reaches the two
    // idle minutes before the server is full.
    clock += std::chrono::milliseconds(100);
  }
  EXPECT_EQ(auth->sessionCount(), 500u);
  EXPECT_TRUE(eventsOf("session_limit").empty());
  ASSERT_TRUE(auth->Check(tokens[0], "10.7.0.0"));  // user0 is used again; user1 is now the oldest

  auto s = login("pin", "", "p500", "10.7.9.9");
  ASSERT_TRUE(s);
  EXPECT_EQ(auth->sessionCount(), 500u);
  auto evs = eventsOf("session_limit");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "the server reached 500 open sessions; the oldest were signed out");
  EXPECT_FALSE(auth->Check(tokens[1], "10.7.0.1"));
  EXPECT_TRUE(auth->Check(tokens[0], "10.7.0.0"));
  EXPECT_TRUE(auth->Check(tokens[2], "10.7.0.2"));
}

TEST_F(AuthTest, SmallerLimitsEvictAcrossPeople) {
  AuthOptions o;
  o.maxSessions = 3;
  o.maxUserSessions = 2;
  auth = make(std::move(o));
  auto a1 = login("pin", "", "1234");
  clock += seconds(1);
  auto a2 = login("pin", "", "1234");
  clock += seconds(1);
  auto b1 = login("pin", "", "5678");
  clock += seconds(1);
  auto c1 = login("card", "", "CA-11");  // 3 held: the oldest (a1) goes
  EXPECT_EQ(auth->sessionCount(), 3u);
  EXPECT_FALSE(auth->Check(a1->token, "10.0.0.1"));
  EXPECT_EQ(eventsOf("session_limit").size(), 1u);
  EXPECT_EQ(eventsOf("session_limit")[0].detail, "the server reached 3 open sessions; the oldest were signed out");
  clock += seconds(1);
  // This use moves a2 behind the others, leaving b1 (2 s), c1 (3 s), a2 (4 s) by last use. The
  // sign-in at 5 s therefore pushes out b1, although it belongs to someone else.
  ASSERT_TRUE(auth->Check(a2->token, "10.0.0.1"));
  clock += seconds(1);
  auto a3 = login("password", "jsmith", "secret");  // jsmith has 1; the server is full: b1 is the oldest
  EXPECT_FALSE(auth->Check(b1->token, "10.0.0.1"));
  EXPECT_TRUE(auth->Check(a2->token, "10.0.0.1"));
  EXPECT_TRUE(auth->Check(a3->token, "10.0.0.1"));
  EXPECT_TRUE(auth->Check(c1->token, "10.0.0.1"));
}

TEST_F(AuthTest, ConcurrentSignInsKeepTheLimits) {
  AuthOptions o;
  o.maxSessions = 8;
  auth = make(std::move(o));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      const std::string addr = "10.8.0." + std::to_string(t);
      for (int i = 0; i < 200; i++) {
        // Odd passes sign in by PIN, with the PIN depending on the thread, and even ones by
        // password, so threads meet on the same people as well as on the shared limit.
        auto s = login(i % 2 ? "pin" : "password", "carol", i % 2 ? (t % 2 ? "1234" : "5678") : "carols-pw", addr);
        if (!s) continue;
        // Another thread may already have pushed this session out, so neither result is checked.
        // When i is a multiple of 5 but not of 3, such as 5 or 10, the check comes from a foreign
        // address and takes the sign-out path too.
        if (i % 3 == 0) auth->Logout(s->token);
        else (void)auth->Check(s->token, i % 5 ? addr : "10.9.9.9");
        if (i % 50 == 0) auth->event("test", "from thread " + std::to_string(t));
      }
    });
  for (auto& th : threads) th.join();
  // Which sessions survive depends on timing, so just the upper bounds on sessions and stored
  // events are tested.
  EXPECT_LE(auth->sessionCount(), 8u);
  EXPECT_LE(auth->events().size(), 200u);
}

TEST_F(AuthTest, SessionJSONHasOnlyTheSentFields) {
  auto s = login("pin", "", "1234");
  JsonWriter w;
  writeJson(w, *s);
  // Comparing the whole text makes an added field or a changed order fail, not just a wrong value.
  EXPECT_EQ(w.str(), "{\"token\":\"" + s->token + "\",\"username\":\"jsmith\",\"name\":\"Jane Smith\",\"printer\":\"copier-1\"}");
}

}  // namespace
}  // namespace tp
