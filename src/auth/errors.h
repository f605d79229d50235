// The sign-in and card-link errors callers tell apart.
//
// Each is an Error with the exact text below; signInErrorOf() finds which
// one an error is (also through wrapping), so the panel API can map it to
// its answer without comparing texts. A locked sign-in is an error of kind
// TooMany carrying a TooManyError payload with the wait.
#pragma once

#include <optional>

#include "base/format.h"
#include "base/result.h"

namespace tp {

enum class SignInError {
  BadCredentials,  // "we couldn't sign you in"
  TooMany,         // "too many attempts; wait a minute" (see TooManyError)
  MethodOff,       // "this sign-in method is turned off"
  CardNotLinked,   // "card not linked"
  CardTaken,       // "this card is already linked to someone else; ask the office"
  HasCard,         // "you already have a card linked; confirm to replace it"
  NotSetUpForCards,  // "you are not set up for card sign-in here; ask the office"
};

// The text of each sentinel.
const char* signInErrorText(SignInError e);

// The sentinel as an Error (kind Generic; TooMany has kind TooMany and the
// generic text, use tooManyError for one with a wait).
Error signInError(SignInError e);

// Which sentinel err is, looking through wrapped causes; nullopt when none.
std::optional<SignInError> signInErrorOf(const Error& err);

inline bool isSignInError(const Error& err, SignInError e) { return signInErrorOf(err) == e; }

// A sign-in refused while a brake holds: how long until it may be tried.
struct TooManyError {
  Duration wait{};
};

// The error for a wait: kind TooMany, payload TooManyError, identified as
// SignInError::TooMany, and the message people see:
// "Too many attempts. Try again in %d minutes." above 90 s (whole minutes,
// rounded up), otherwise "Too many attempts. Try again in %d seconds." with
// the wait rounded to whole seconds, at least 1.
Error tooManyError(Duration wait);
std::string tooManyMessage(Duration wait);

// The wait of a TooManyError inside err, or nullopt.
std::optional<Duration> tooManyWait(const Error& err);

}  // namespace tp
