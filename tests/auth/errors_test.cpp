// The sign-in errors and the message of a locked sign-in.
#include "auth/errors.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Pins down the texts people see when a sign-in is refused, and the ways code recognises such an
// error. A lock error carries its wait, from which the message is built, while the other errors
// are fixed values with fixed texts. Both kinds must still be recognised after a caller has put
// its own prefix before the message.
TEST(TooManyError, MessageRoundsTheWait) {
  struct Case {
    Duration wait;
    const char* want;
  } cases[] = {
      {milliseconds(400), "Too many attempts. Try again in 1 seconds."},
      {Duration::zero(), "Too many attempts. Try again in 1 seconds."},
      {milliseconds(1500), "Too many attempts. Try again in 2 seconds."},
      {seconds(30), "Too many attempts. Try again in 30 seconds."},
      {seconds(90), "Too many attempts. Try again in 90 seconds."},
      {milliseconds(90400), "Too many attempts. Try again in 90 seconds."},
      {milliseconds(90500), "Too many attempts. Try again in 2 minutes."},
      {seconds(95), "Too many attempts. Try again in 2 minutes."},
      {seconds(120), "Too many attempts. Try again in 2 minutes."},
      {seconds(121), "Too many attempts. Try again in 3 minutes."},
      {std::chrono::minutes(15), "Too many attempts. Try again in 15 minutes."},
  };
  // The wait is rounded to whole seconds first, at least 1, and shown in seconds up to 90; beyond
  // that it is rounded up to minutes. So 90400 ms gives 90 seconds, 90500 ms becomes 91 s and
  // gives 2 minutes, and 121 s gives 3 minutes.
  for (const auto& c : cases) EXPECT_EQ(tooManyMessage(c.wait), c.want) << c.wait.count();
}

TEST(TooManyError, RecognisedByKindPayloadAndSentinelThroughWrapping) {
  Error e = tooManyError(seconds(30)).wrap("login: ");
  EXPECT_TRUE(e.is(ErrorKind::TooMany));
  EXPECT_EQ(tooManyWait(e), Duration(seconds(30)));
  EXPECT_EQ(signInErrorOf(e), SignInError::TooMany);
  // An error of another sort yields no wait at all, not a wait of zero.
  EXPECT_FALSE(tooManyWait(signInError(SignInError::CardNotLinked)));
}

TEST(SignInErrors, TextsAndIdentity) {
  struct Case {
    SignInError e;
    const char* text;
  } cases[] = {
      {SignInError::BadCredentials, "we couldn't sign you in"},
      {SignInError::TooMany, "too many attempts; wait a minute"},
      {SignInError::MethodOff, "this sign-in method is turned off"},
      {SignInError::CardNotLinked, "card not linked"},
      {SignInError::CardTaken, "this card is already linked to someone else; ask the office"},
      {SignInError::HasCard, "you already have a card linked; confirm to replace it"},
      {SignInError::NotSetUpForCards, "you are not set up for card sign-in here; ask the office"},
  };
  for (const auto& c : cases) {
    Error e = signInError(c.e);
    EXPECT_EQ(e.message(), c.text);
    // Wrapping changes the message but not the identity, so callers should compare with
    // signInErrorOf and not by text.
    EXPECT_EQ(signInErrorOf(e.wrap("x: ")), c.e) << c.text;
  }
  // The same text from elsewhere is not the sentinel.
  EXPECT_FALSE(signInErrorOf(Error("card not linked")));
}

}  // namespace
}  // namespace tp
