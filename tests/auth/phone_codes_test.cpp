// The rules of the codes a release screen shows for a release from a
// phone: how long a code is good, how often the screen gets a newer one,
// one sign-in per code (also when phones race for it), the code's printer
// only, and what the screen is shown while a phone is at work.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/phone_codes.h"

namespace tp {
namespace {

using namespace std::chrono_literals;

class PhoneCodesTest : public ::testing::Test {
 protected:
  // The clock callback below reads this member on every call, so a test moves time by changing t
  // and never sleeps. It is declared before codes because members are initialised in that order,
  // so the clock would already have a value if construction read it.
  Time t = Time(std::chrono::hours(24 * 365 * 50));
  PhoneCodes codes{[this] { return t; }};
};

TEST_F(PhoneCodesTest, ACodeIsGoodForTwoMinutesAtItsPrinterOnly) {
  // Each row: time since the code was made, the printer it is claimed at
  // ("" = the code's own, unnamed), whether the claim succeeds.
  struct Row {
    std::chrono::seconds after;
    std::string printer;
    bool ok;
  } rows[] = {
      {0s, "", true},         {0s, "lobby", true},     {119s, "lobby", true},
      {120s, "lobby", false}, {300s, "", false},       {0s, "annex", false},
  };
  for (const Row& r : rows) {
    // A new object per row keeps a successful claim in one row from using up or blocking the code
    // of the next.
    PhoneCodes fresh([this] { return t; });
    const Time made = t;
    std::string code = fresh.screen("lobby").code;
    ASSERT_EQ(code.size(), 12u);
    // The rows at 119 s and 120 s pin the edge: a code is refused from the moment it is exactly
    // two minutes old.
    t = made + r.after;
    auto got = fresh.claim(code, r.printer, "tok");
    EXPECT_EQ(static_cast<bool>(got), r.ok) << r.after.count() << "s at \"" << r.printer << "\"";
    if (got) {
      EXPECT_EQ(got.value(), "lobby");
    } else {
      EXPECT_EQ(got.error().message(), kPhoneCodeRefused);
    }
    t = made;
  }
}

TEST_F(PhoneCodesTest, TheScreenGetsANewerCodeEveryMinuteAndTheOlderStaysGoodUntilItExpires) {
  PhoneScreen first = codes.screen("lobby");
  EXPECT_EQ(first.left, 120s);
  t += 30s;
  EXPECT_EQ(codes.screen("lobby").code, first.code) << "the same code for a minute";
  // This brings the code to exactly 60 s, the first moment at which the screen is given a new one.
  t += 30s;
  PhoneScreen second = codes.screen("lobby");
  EXPECT_NE(second.code, first.code);
  EXPECT_EQ(codes.printerOf(first.code), "lobby") << "the older code is still good";
  t += 61s;  // the first is 2m1s old, the second 1m1s
  EXPECT_FALSE(codes.printerOf(first.code));
  EXPECT_EQ(codes.printerOf(second.code), "lobby");
  EXPECT_FALSE(codes.printerOf(""));
  // One character short and one too many must both fail, so the whole code has to match and not
  // just its beginning.
  EXPECT_FALSE(codes.printerOf(second.code.substr(0, 11)));
  EXPECT_FALSE(codes.printerOf(second.code + "a"));
}

TEST_F(PhoneCodesTest, OneSignInUsesUpEveryCodeOfThePrinterAndTheScreenShowsThePhone) {
  std::string older = codes.screen("lobby").code;
  // At 70 s the screen gets a second code while the first still has 50 s left, so the refusal of
  // the older one below comes from the claim and not from its age.
  t += 70s;
  std::string newer = codes.screen("lobby").code;
  std::string annex = codes.screen("annex").code;
  ASSERT_TRUE(codes.claim(newer, "lobby", "tok-1"));
  EXPECT_FALSE(codes.claim(newer, "lobby", "tok-2")) << "used once";
  EXPECT_FALSE(codes.claim(older, "lobby", "tok-2")) << "the screen's older code went with it";
  EXPECT_TRUE(codes.printerOf(annex)) << "another printer's code is untouched";

  PhoneScreen busy = codes.screen("lobby");
  EXPECT_TRUE(busy.phone);
  EXPECT_TRUE(busy.code.empty());
  // Zero stands for no results to show; a release gives a number above it.
  EXPECT_EQ(busy.resultSeq, 0u);

  // The release is tied to the printer through the token given at the claim. It also ends the
  // phone's hold, which is why the next screen call has a code again.
  codes.released("tok-1", R"({"results":[{"id":1,"state":"sent"}]})");
  PhoneScreen after = codes.screen("lobby");
  EXPECT_FALSE(after.phone);
  EXPECT_FALSE(after.code.empty()) << "a fresh code once the phone released";
  EXPECT_NE(after.code, newer);
  EXPECT_GT(after.resultSeq, 0u);
  EXPECT_EQ(after.resultJson, R"({"results":[{"id":1,"state":"sent"}]})");
  t += 61s;
  EXPECT_EQ(codes.screen("lobby").resultSeq, 0u) << "results are offered for a minute";
}

TEST_F(PhoneCodesTest, ARoadEndsWithDoneOrAfterTwoMinutesUnused) {
  ASSERT_TRUE(codes.claim(codes.screen("lobby").code, "", "tok-1"));
  // Claimed at 0 s and touched at 100 s, the sign-in is 100 s unused at 200 s and 121 s unused at
  // 221 s. Asking for the screen at 200 s does not count as use, or the last check would still
  // find the phone.
  t += 100s;
  codes.touched("tok-1");
  t += 100s;
  EXPECT_TRUE(codes.screen("lobby").phone) << "used 100 s ago";
  t += 21s;
  EXPECT_FALSE(codes.screen("lobby").phone) << "2m1s unused";

  ASSERT_TRUE(codes.claim(codes.screen("lobby").code, "", "tok-2"));
  codes.ended("tok-2");
  EXPECT_FALSE(codes.screen("lobby").phone);
  EXPECT_EQ(codes.screen("lobby").resultSeq, 0u) << "Done without a release shows no results";
}

TEST_F(PhoneCodesTest, ASignInAtTheScreenDropsItsCodes) {
  std::string code = codes.screen("lobby").code;
  std::string annex = codes.screen("annex").code;
  codes.screenSignedIn("lobby");
  EXPECT_FALSE(codes.claim(code, "lobby", "tok"));
  EXPECT_TRUE(codes.claim(annex, "annex", "tok"));
  EXPECT_NE(codes.screen("lobby").code, code) << "the screen gets a new one when asked again";
}

TEST_F(PhoneCodesTest, OfPhonesRacingForOneCodeExactlyOneWins) {
  for (int round = 0; round < 20; round++) {
    PhoneCodes race([this] { return t; });
    std::string code = race.screen("lobby").code;
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> phones;
    for (int i = 0; i < 8; i++) {
      // The loop counter is captured by value because it changes while the threads run. The rest
      // is captured by reference, which holds because all threads are joined before the round's
      // locals go away.
      phones.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (race.claim(code, "lobby", "tok-" + std::to_string(i))) wins++;
      });
    }
    // The threads spin until this is set, so their claims start close together instead of in the
    // order the threads were created.
    go = true;
    for (auto& p : phones) p.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
  }
}

TEST_F(PhoneCodesTest, CodesUseAnAlphabetWithoutLookAlikes) {
  for (int i = 0; i < 50; i++) {
    // The clock stands still here, so without dropping the code first the screen would return the
    // same one on all 50 passes.
    codes.screenSignedIn("lobby");
    std::string code = codes.screen("lobby").code;
    EXPECT_EQ(code.find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace tp
