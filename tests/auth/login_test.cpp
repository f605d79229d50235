// Login: finding the person for each method, and the three brakes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "auth_fixture.h"

namespace tp {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::AuthTest;
using testing::person;

bool isError(const Result<Session>& r, SignInError e) { return !r.ok() && signInErrorOf(r.error()) == e; }

TEST_F(AuthTest, EachMethodSignsInTheConfiguredPerson) {
  struct Case {
    const char* method;
    const char* user;
    const char* secret;
    const char* want;
  } cases[] = {
      {"pin", "", "1234", "jsmith"},
      {"pin", "ignored", " 5678\n", "bob"},  // white space around a PIN does not count
      {"card", "", "04a23b1c", "jsmith"},    // read without separators, other case
      {"card", "", "ca 11", "carol"},
      {"password", "jsmith", "secret", "jsmith"},
      {"password", "CORP\\JSmith", "secret", "jsmith"},
      {"password", "j.smith", "secret", "jsmith"},                // an alias
      {"password", "jsmith@corp.example", "secret", "jsmith"},    // user@domain
      {"password", "carol", "carols-pw", "carol"},
  };
  for (const auto& c : cases) {
    auto s = login(c.method, c.user, c.secret);
    ASSERT_TRUE(s) << c.method << " " << c.secret << ": " << s.error().message();
    EXPECT_EQ(s->username, c.want);
    EXPECT_EQ(s->printer, "copier-1");
    EXPECT_EQ(s->addr, "10.0.0.1");
    EXPECT_EQ(s->created, clock);
    EXPECT_EQ(s->seen, clock);
    EXPECT_EQ(s->token.size(), 48u);
    EXPECT_EQ(s->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto checked = auth->Check(s->token, "10.0.0.1");
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->username, c.want);
  }
  auto s = login("pin", "", "1234");
  EXPECT_EQ(s->name, "Jane Smith");
  EXPECT_NE(s->token, login("pin", "", "1234")->token);
  EXPECT_TRUE(directoryCalls.empty());
}

TEST_F(AuthTest, WrongSecretsAndUnknownPeople) {
  EXPECT_TRUE(isError(login("pin", "", "0000"), SignInError::BadCredentials));
  EXPECT_TRUE(isError(login("pin", "", ""), SignInError::BadCredentials));
  EXPECT_TRUE(isError(login("password", "jsmith", "SECRET"), SignInError::BadCredentials));
  EXPECT_TRUE(isError(login("password", "nobody", "secret"), SignInError::BadCredentials));
  EXPECT_TRUE(isError(login("card", "", "99999"), SignInError::CardNotLinked));
  // Unknown people, and people without a stored hash, are checked against
  // the throw-away hash, so that the time taken does not tell them apart.
  verified.clear();
  (void)login("password", "nobody", "x", "10.0.0.2");
  (void)login("password", "bob", "x", "10.0.0.2");
  EXPECT_EQ(verified, (std::vector<std::string>{"dummy", "dummy"}));
  // Four wrong attempts counted from the first address; "card not linked" is none.
  EXPECT_TRUE(eventsOf("login_rate_limited").empty());
  EXPECT_TRUE(isError(login("pin", "", "0000"), SignInError::BadCredentials));
  EXPECT_EQ(eventsOf("login_rate_limited").size(), 1u);
}

TEST_F(AuthTest, PinAndCardLastMatchWins) {
  auto c = std::make_shared<Config>(*cfg);
  c->users.push_back(person("dave", "Dave", "1234", "", {"04:A2:3B:1C"}));
  cfg = c;
  EXPECT_EQ(login("pin", "", "1234")->username, "dave");
  EXPECT_EQ(login("card", "", "04A23B1C")->username, "dave");
}

TEST_F(AuthTest, CardFoundThroughTheCardLinks) {
  links[cardHash("77:88")] = "CORP\\Bob";
  links[cardHash("66")] = "stranger";
  auto s = login("card", "", "7788");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->username, "bob");
  EXPECT_EQ(s->name, "Bob Brown");
  // Linked to a name the configuration does not know.
  EXPECT_TRUE(isError(login("card", "", "66"), SignInError::CardNotLinked));
  // A configured card wins over a link.
  links[cardHash("04:A2:3B:1C")] = "bob";
  EXPECT_EQ(login("card", "", "04:A2:3B:1C")->username, "jsmith");
}

TEST_F(AuthTest, RefusalsThatAreNotWrongAttempts) {
  // Six of each from one address: none counts, so the right PIN still works.
  for (int i = 0; i < 6; i++) {
    EXPECT_TRUE(isError(login("card", "", "nope"), SignInError::CardNotLinked));
    EXPECT_TRUE(isError(login("fingerprint", "", "x"), SignInError::BadCredentials));
  }
  auto off = std::make_shared<Config>(*cfg);
  off->logins = {false, false, false};
  cfg = off;
  for (const char* m : {"pin", "card", "password"})
    for (int i = 0; i < 6; i++) EXPECT_TRUE(isError(login(m, "jsmith", "wrong"), SignInError::MethodOff)) << m;

  for (auto [card, pin, password] : {std::tuple{true, false, false}, {false, true, false}, {false, false, true}}) {
    auto c = std::make_shared<Config>(*off);
    c->logins = {card, pin, password};
    cfg = c;
    EXPECT_EQ(login("card", "", "04a23b1c").ok(), card);
    EXPECT_EQ(login("pin", "", "1234").ok(), pin);
    EXPECT_EQ(login("password", "jsmith", "secret").ok(), password);
  }
  EXPECT_TRUE(eventsOf("login_rate_limited").empty());
}

TEST_F(AuthTest, HashKeyFromTheConfigurationTakesOverAtOnce) {
  const std::string portalKey(40, 'p');
  EXPECT_EQ(auth->hashKey(), testing::testSiteKey());
  EXPECT_EQ(auth->cardHash("04-A2"), cardHash("04a2"));

  auto c = std::make_shared<Config>(*cfg);
  c->hashKey = portalKey;
  c->users.push_back(person("erin", "Erin"));
  c->users.back().pinHash = hmacHex(portalKey, "pin", "4321");
  c->users.back().cardHashes = {hmacHex(portalKey, "card", "e1")};
  cfg = c;
  EXPECT_EQ(auth->hashKey(), portalKey);
  EXPECT_EQ(auth->cardHash("E1"), hmacHex(portalKey, "card", "e1"));
  EXPECT_EQ(login("pin", "", "4321")->username, "erin");
  EXPECT_EQ(login("card", "", "e1")->username, "erin");
  // Hashes made with the site key no longer match.
  EXPECT_FALSE(login("pin", "", "1234").ok());
}

TEST_F(AuthTest, DirectorySignIn) {
  DirectoryUser bob{"bob", "bob@corp.example", "Robert Brown (directory)", "", "Sales", "", {"print"}};
  DirectoryUser upnOnly{"b.smith", "jsmith@corp.example", "Jane from directory", "", "", "", {}};
  DirectoryUser dave{"dave", "dave@corp.example", "Dave Green", "", "IT", "", {}};
  DirectoryUser nameless{"", "", "No Name", "", "", "", {}};
  directory["bob"] = {"bobs-pw", bob};
  directory["b.smith"] = {"pw2", upnOnly};
  directory["dave"] = {"daves-pw", dave};
  directory["ghost"] = {"pw", nameless};
  directory["jsmith"] = {"dir-pw", bob};

  struct Case {
    const char* user;
    const char* password;
    const char* wantUser;  // "" for a refusal
    const char* wantName;
  } cases[] = {
      {"bob", "bobs-pw", "bob", "Bob Brown"},            // configured without a password hash
      {"b.smith", "pw2", "jsmith", "Jane Smith"},        // matched by UPN
      {"dave", "daves-pw", "dave", "Dave Green"},        // not configured: made up from the account
      {"dave", "wrong", "", ""},
      {"ghost", "pw", "", ""},                           // an account without a name
      {"jsmith", "dir-pw", "bob", "Bob Brown"},          // wrong configured password, directory says bob
  };
  for (const auto& c : cases) {
    auto s = login("password", c.user, c.password, std::string("10.1.0.") + c.user);
    if (*c.wantUser == 0) {
      EXPECT_TRUE(isError(s, SignInError::BadCredentials)) << c.user;
      continue;
    }
    ASSERT_TRUE(s) << c.user << ": " << s.error().message();
    EXPECT_EQ(s->username, c.wantUser);
    EXPECT_EQ(s->name, c.wantName);
  }

  // The right configured password never asks the directory; an empty one
  // never reaches it.
  directoryCalls.clear();
  EXPECT_TRUE(login("password", "jsmith", "secret").ok());
  EXPECT_FALSE(login("password", "dave", "").ok());
  EXPECT_TRUE(directoryCalls.empty());

  // Without a directory hook every directory sign-in fails.
  auto bare = make(AuthOptions{});
  bare->setDirectory(nullptr);
  EXPECT_TRUE(isError(bare->Login("password", "dave", "daves-pw", "p", "10.9.9.9"), SignInError::BadCredentials));
}

// People known only from the directory keep their department and groups
// in the session (the release rules look at them), and a card they link
// signs them in while the directory still selects them.
TEST_F(AuthTest, DirectoryOnlyPeopleKeepTheirFactsAndTheirCards) {
  DirectoryUser dave{"dave", "dave@corp.example", "Dave Green", "", "IT", "", {"print", "staff"}};
  directory["dave"] = {"daves-pw", dave};
  auto s = login("password", "dave", "daves-pw");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->directory.department, "IT");
  EXPECT_EQ(s->directory.groups, (std::vector<std::string>{"print", "staff"}));
  // A configured person carries no directory facts.
  auto jane = login("password", "jsmith", "secret");
  ASSERT_TRUE(jane);
  EXPECT_TRUE(jane->directory.department.empty() && jane->directory.groups.empty());

  links[cardHash("DA-VE")] = "dave";
  // Without a look-up the card of someone the configuration does not know
  // stays unlinked, as before.
  EXPECT_TRUE(isError(login("card", "", "DA-VE"), SignInError::CardNotLinked));
  std::vector<std::string> asked;
  bool selected = true;
  auth->setDirectoryLookup([&](const std::string& user) -> Result<DirectoryUser> {
    asked.push_back(user);
    if (!selected) return Error("not in the directory");
    return dave;
  });
  auto byCard = login("card", "", "DA-VE");
  ASSERT_TRUE(byCard) << byCard.error().message();
  EXPECT_EQ(byCard->username, "dave");
  EXPECT_EQ(byCard->name, "Dave Green");
  EXPECT_EQ(byCard->directory.department, "IT");
  EXPECT_EQ(asked, std::vector<std::string>{"dave"});
  // Gone from the directory (or disabled there): the card no longer works.
  selected = false;
  EXPECT_TRUE(isError(login("card", "", "DA-VE"), SignInError::CardNotLinked));
  // Configured people's cards never ask the directory.
  asked.clear();
  EXPECT_TRUE(login("card", "", "04:A2:3B:1C").ok());
  EXPECT_TRUE(asked.empty());
}

// --- the brakes -----------------------------------------------------------

TEST_F(AuthTest, AddressBrakeAtFiveWrongSignInsWithinAMinute) {
  const Time start = clock;
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(isError(login("pin", "", "0000", "10.0.0.9"), SignInError::BadCredentials));
    clock += seconds(10);
  }
  EXPECT_TRUE(eventsOf("login_rate_limited").empty());
  // The fifth is still answered as a wrong sign-in, and recorded.
  EXPECT_TRUE(isError(login("pin", "", "0000", "10.0.0.9"), SignInError::BadCredentials));
  auto evs = eventsOf("login_rate_limited");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "5 wrong sign-ins from 10.0.0.9 within a minute");
  EXPECT_EQ(evs[0].at, clock);

  // The sixth fails before the secret is looked at, right or not, until the
  // first of the five is a minute old; nothing more is recorded.
  clock += seconds(5);  // start + 45 s
  for (const char* method : {"pin", "card", "password"}) {
    auto r = auth->Login(method, "jsmith", method == std::string("card") ? "04a23b1c" : "1234", "p", "10.0.0.9");
    ASSERT_TRUE(isError(r, SignInError::TooMany)) << method;
    EXPECT_EQ(tooManyWait(r.error()), Duration(seconds(15)));
    EXPECT_EQ(r.error().message(), "Too many attempts. Try again in 15 seconds.");
  }
  // Other addresses are not braked.
  EXPECT_TRUE(login("pin", "", "1234", "10.0.0.10").ok());

  clock = start + minutes(1);  // the first is exactly a minute old: dropped
  EXPECT_TRUE(login("pin", "", "1234", "10.0.0.9").ok());

  // A wrong attempt now makes the list five again: recorded again.
  EXPECT_TRUE(isError(login("pin", "", "0000", "10.0.0.9"), SignInError::BadCredentials));
  EXPECT_EQ(eventsOf("login_rate_limited").size(), 2u);
}

TEST_F(AuthTest, ASignInInFlightCountsBeforeItsSecretIsChecked) {
  // The password check runs without the lock, so a sign-in made from inside
  // it stands for one in flight: it finds the brake already holding.
  bool nested = false;
  AuthOptions o;
  o.verify = [&](const std::string&, const std::string&) {
    if (nested) {
      nested = false;
      EXPECT_TRUE(isError(login("pin", "", "1234", "10.0.0.9"), SignInError::TooMany));
    }
    return false;
  };
  auth = make(std::move(o));
  for (int i = 0; i < 4; i++) (void)login("pin", "", "0000", "10.0.0.9");
  nested = true;
  EXPECT_TRUE(isError(login("password", "jsmith", "wrong", "10.0.0.9"), SignInError::BadCredentials));
  EXPECT_FALSE(nested);
  EXPECT_EQ(eventsOf("login_rate_limited").size(), 1u);
  EXPECT_TRUE(isError(login("pin", "", "1234", "10.0.0.9"), SignInError::TooMany));
}

TEST_F(AuthTest, UserNameBrakeAcrossDomainForms) {
  const char* forms[] = {"DOMAIN\\Jsmith", "jsmith", " JSMITH ", "corp\\jsmith", "jsmith"};
  for (int i = 0; i < 5; i++)  // from five addresses: the address brake stays out of it
    EXPECT_TRUE(isError(login("password", forms[i], "wrong", "10.2.0." + std::to_string(i)),
                        SignInError::BadCredentials));
  auto evs = eventsOf("account_backoff");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "username \"jsmith\" locked for 30s after repeated wrong passwords (last from 10.2.0.4)");

  // Locked: even the right password from a fresh address is refused.
  auto r = login("password", "JSmith", "secret", "10.2.1.1");
  ASSERT_TRUE(isError(r, SignInError::TooMany));
  EXPECT_EQ(tooManyWait(r.error()), Duration(seconds(30)));
  // Other names and methods are not locked.
  EXPECT_TRUE(login("password", "carol", "carols-pw", "10.2.1.2").ok());
  EXPECT_TRUE(login("pin", "", "1234", "10.2.1.3").ok());

  clock += seconds(30);
  EXPECT_TRUE(isError(login("password", "Domain\\JSMITH", "wrong", "10.2.1.4"), SignInError::BadCredentials));
  evs = eventsOf("account_backoff");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].detail,
            "username \"Domain\\\\JSMITH\" locked for 1m0s after repeated wrong passwords (last from 10.2.1.4)");
  EXPECT_EQ(tooManyWait(login("password", "jsmith", "secret", "10.2.1.5").error()), Duration(minutes(1)));

  // The user name in the event is cleaned and cut to 64 characters.
  for (int i = 0; i < 5; i++)
    (void)login("password", "x\ny" + std::string(100, 'z'), "wrong", "10.3.0." + std::to_string(i));
  evs = eventsOf("account_backoff");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].detail.rfind("username \"x y" + std::string(61, 'z') + "\" locked for 30s", 0), 0u) << evs[2].detail;
}

TEST_F(AuthTest, UserNameBrakeForgetsAfterSuccessAndAfterTheWindow) {
  auto wrong = [&](int n, const std::string& prefix) {
    for (int i = 0; i < n; i++) (void)login("password", "jsmith", "wrong", prefix + std::to_string(i));
  };
  wrong(4, "10.4.0.");
  EXPECT_TRUE(login("password", "jsmith", "secret", "10.4.1.1").ok());  // clears the count
  wrong(4, "10.4.2.");
  EXPECT_TRUE(eventsOf("account_backoff").empty());
  wrong(1, "10.4.3.");
  EXPECT_EQ(eventsOf("account_backoff").size(), 1u);

  // 15 quiet minutes after the last failure, with the lock run out: forgotten.
  clock += minutes(15) + seconds(1);
  wrong(4, "10.4.4.");
  EXPECT_EQ(eventsOf("account_backoff").size(), 1u);
  EXPECT_TRUE(login("password", "jsmith", "secret", "10.4.5.1").ok());
}

TEST_F(AuthTest, SiteWidePinBrakeLeavesCardAndPasswordAlone) {
  for (int i = 0; i < 19; i++) (void)login("pin", "", "0000", "10.5.0." + std::to_string(i));
  EXPECT_TRUE(eventsOf("pin_backoff").empty());
  EXPECT_TRUE(login("pin", "", "1234", "10.5.1.1").ok());  // a correct PIN does not reset the count
  (void)login("pin", "", "0000", "10.5.0.19");
  auto evs = eventsOf("pin_backoff");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "PIN sign-in paused for 30s after many wrong PINs across the site (last from 10.5.0.19)");

  auto r = login("pin", "", "1234", "10.5.9.9");
  ASSERT_TRUE(isError(r, SignInError::TooMany));
  EXPECT_EQ(tooManyWait(r.error()), Duration(seconds(30)));
  EXPECT_TRUE(login("card", "", "04a23b1c", "10.5.9.9").ok());
  EXPECT_TRUE(login("password", "carol", "carols-pw", "10.5.9.9").ok());

  clock += seconds(30);
  EXPECT_TRUE(login("pin", "", "5678", "10.5.9.9").ok());
  (void)login("pin", "", "0000", "10.5.2.1");  // the 21st wrong PIN
  ASSERT_EQ(eventsOf("pin_backoff").size(), 2u);
  EXPECT_NE(eventsOf("pin_backoff")[1].detail.find("paused for 1m0s"), std::string::npos);

  // Forgotten after ten quiet minutes once the lock has run out.
  clock += minutes(11);
  for (int i = 0; i < 19; i++) (void)login("pin", "", "0000", "10.5.3." + std::to_string(i));
  EXPECT_EQ(eventsOf("pin_backoff").size(), 2u);
  EXPECT_TRUE(login("pin", "", "1234", "10.5.4.1").ok());
}

TEST_F(AuthTest, EventsAreLoggedWithoutSecrets) {
  for (int i = 0; i < 5; i++) (void)login("password", "jsmith", "hunter2-secret", "10.6.0.1");
  clock += minutes(2);
  for (int i = 0; i < 5; i++) (void)login("pin", "", "987654", "10.6.0.2");
  (void)login("card", "", "DE:AD:BE:EF", "10.6.0.3");
  ASSERT_FALSE(logLines.empty());
  bool sawRateLimit = false;
  for (const auto& line : logLines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("987654"), std::string::npos) << line;
    EXPECT_EQ(line.find("DE:AD"), std::string::npos) << line;
    if (line.find("level=WARN msg=\"security event\" event=login_rate_limited detail=") != std::string::npos)
      sawRateLimit = true;
  }
  EXPECT_TRUE(sawRateLimit) << logLines.front();
}

TEST_F(AuthTest, KeepsTheLast200Events) {
  for (int i = 0; i < 205; i++) {
    auth->event("cross_site_request", "request " + std::to_string(i));
    clock += seconds(1);
  }
  auto evs = auth->events();
  ASSERT_EQ(evs.size(), 200u);
  EXPECT_EQ(evs.front().detail, "request 5");
  EXPECT_EQ(evs.back().detail, "request 204");
  EXPECT_EQ(evs.back().at, clock - seconds(1));
  EXPECT_EQ(logLines.size(), 205u);
}

// Sign-ins sent at the same moment from real threads; the secret check
// is held up a little so that they overlap.
TEST_F(AuthTest, SignInsSentAtOnceAreCheckedNoMoreThanTheBrakeAllows) {
  AuthOptions o;
  std::atomic<int> checked{0};
  o.verify = [&](const std::string&, const std::string&) {
    ++checked;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  };
  o.hashesAtOnce = 64;
  auth = make(std::move(o));
  struct Case {
    const char* name;
    std::function<Result<Session>(int)> attempt;
  } cases[] = {
      // One person, from fifty addresses: the person's brake.
      {"password", [&](int i) { return login("password", "jsmith", "wrong", "10.7.0." + std::to_string(i)); }},
      // One address: its brake.
      {"pin", [&](int) { return login("pin", "", "0000", "10.7.1.1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refused{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; i++) threads.emplace_back([&, i] {
      auto r = c.attempt(i);
      if (isError(r, SignInError::TooMany)) ++refused;
      if (isError(r, SignInError::BadCredentials)) ++wrong;
    });
    for (auto& t : threads) t.join();
    EXPECT_LE(wrong.load(), 5);
    EXPECT_EQ(wrong + refused, 50);
  }
  EXPECT_LE(checked.load(), 5);
  // The right password after the wrong ones does not get in either.
  EXPECT_TRUE(isError(login("password", "jsmith", "secret", "10.7.2.1"), SignInError::TooMany));
}

TEST_F(AuthTest, PasswordChecksRunAtMostAsManyAtOnceAsAllowed) {
  AuthOptions o;
  std::atomic<int> running{0}, most{0};
  o.verify = [&](const std::string&, const std::string&) {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --running;
    return false;
  };
  o.hashesAtOnce = 2;
  o.hashWait = std::chrono::milliseconds(10);
  auth = make(std::move(o));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; i++) threads.emplace_back([&, i] {
    // Twelve people from twelve addresses: no brake is involved.
    auto r = login("password", "user" + std::to_string(i), "wrong", "10.8.0." + std::to_string(i));
    if (isError(r, SignInError::TooMany)) ++refused;
  });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GT(refused.load(), 0) << "those that found no place within the wait are refused";
  // A refusal for want of a place is not a wrong attempt.
  EXPECT_TRUE(eventsOf("account_backoff").empty());
}

TEST_F(AuthTest, OnePersonOneBrakeAndAnIpv6ClientByItsPrefix) {
  // jsmith@corp.example finds jsmith through the e-mail domain: the same
  // five tries, not five more.
  const char* names[] = {"jsmith", "jsmith@corp.example", "j.smith", "jsmith@corp.example", "JSMITH"};
  for (int i = 0; i < 5; i++)
    EXPECT_TRUE(isError(login("password", names[i], "wrong", "10.9.0." + std::to_string(i)), SignInError::BadCredentials));
  EXPECT_TRUE(isError(login("password", "jsmith@corp.example", "secret", "10.9.1.1"), SignInError::TooMany));
  EXPECT_TRUE(isError(login("password", "jsmith", "secret", "10.9.1.2"), SignInError::TooMany));
  // Names nobody has keep a brake of their own, as typed.
  EXPECT_TRUE(isError(login("password", "nobody", "x", "10.9.1.3"), SignInError::BadCredentials));

  // Addresses of one /64 share the address brake; the next /64 does not.
  for (int i = 1; i <= 5; i++)
    EXPECT_TRUE(isError(login("pin", "", "0000", "2001:db8:0:7::" + std::to_string(i)), SignInError::BadCredentials));
  EXPECT_TRUE(isError(login("pin", "", "1234", "2001:db8:0:7:ffff::1"), SignInError::TooMany));
  EXPECT_TRUE(login("pin", "", "1234", "2001:db8:0:8::1").ok());
}

TEST_F(AuthTest, SuccessfulSignInsAreLoggedWithoutTheSecret) {
  ASSERT_TRUE(login("pin", "", "5678", "10.10.0.1").ok());
  ASSERT_TRUE(login("password", "carol", "carols-pw", "10.10.0.2").ok());
  std::vector<std::string> signedIn;
  for (const auto& line : logLines) {
    if (line.find("msg=\"signed in\"") != std::string::npos) signedIn.push_back(line);
    EXPECT_EQ(line.find("carols-pw"), std::string::npos) << line;
  }
  ASSERT_EQ(signedIn.size(), 2u);
  EXPECT_NE(signedIn[0].find("method=pin user=bob client=10.10.0.1 printer=copier-1"), std::string::npos)
      << signedIn[0];
  EXPECT_NE(signedIn[1].find("method=password user=carol client=10.10.0.2"), std::string::npos) << signedIn[1];
}

TEST_F(AuthTest, UnknownCardsFromOneAddressAreBrakedAsProbing) {
  const Time start = clock;
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(isError(login("card", "", "99" + std::to_string(1000 + i), "10.11.0.1"), SignInError::CardNotLinked))
        << i;
    clock += seconds(1);
  }
  auto evs = eventsOf("card_probe_blocked");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "30 unknown cards tried from 10.11.0.1 within a minute");
  EXPECT_TRUE(eventsOf("login_rate_limited").empty()) << "an unknown card is no wrong attempt";
  // Even a card that would sign in waits, until the first is a minute old.
  auto r = login("card", "", "04a23b1c", "10.11.0.1");
  ASSERT_TRUE(isError(r, SignInError::TooMany));
  EXPECT_EQ(tooManyWait(r.error()), Duration(seconds(30)));
  // PINs from there, and cards from elsewhere, go on.
  EXPECT_TRUE(login("pin", "", "1234", "10.11.0.1").ok());
  EXPECT_TRUE(login("card", "", "04a23b1c", "10.11.0.2").ok());
  clock = start + minutes(1);
  EXPECT_TRUE(login("card", "", "04a23b1c", "10.11.0.1").ok());
}

}  // namespace
}  // namespace tp
