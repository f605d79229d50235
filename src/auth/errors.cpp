/*
 * Turns sign-in failures into Error objects that carry a typed payload, and finds that payload
 * again by walking the chain of causes. Two payload types count: SignInError itself, and
 * TooManyError, which adds a wait.
 */
#include "auth/errors.h"

#include <fmt/format.h>

namespace tp {

const char* signInErrorText(SignInError e) {
  switch (e) {
    case SignInError::BadCredentials: return "we couldn't sign you in";
    case SignInError::TooMany: return "too many attempts; wait a minute";
    case SignInError::MethodOff: return "this sign-in method is turned off";
    case SignInError::CardNotLinked: return "card not linked";
    case SignInError::CardTaken: return "this card is already linked to someone else; ask the office";
    case SignInError::HasCard: return "you already have a card linked; confirm to replace it";
    case SignInError::NotSetUpForCards: return "you are not set up for card sign-in here; ask the office";
  }
  // Reached only by a value outside the enumeration, since each named case returns above.
  return "we couldn't sign you in";
}

Error signInError(SignInError e) {
  Error err(signInErrorText(e), e == SignInError::TooMany ? ErrorKind::TooMany : ErrorKind::Generic);
  err.with(e);
  return err;
}

// The walk starts at the outermost error, so the first payload met wins over those deeper in the
// chain.
std::optional<SignInError> signInErrorOf(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (const auto* p = e->payload<SignInError>()) return *p;
    if (e->payload<TooManyError>()) return SignInError::TooMany;
  }
  return std::nullopt;
}

std::string tooManyMessage(Duration wait) {
  // Rounded to the nearest second, halves away from zero, at least 1.
  int64_t ns = wait.count();
  // With 1.5 s the remainder is exactly half a second, so s becomes 2; 0.4 s gives 0, which the
  // next line lifts to 1.
  int64_t s = ns <= 0 ? 0 : ns / 1'000'000'000 + (ns % 1'000'000'000 >= 500'000'000 ? 1 : 0);
  if (s < 1) s = 1;
  // The limit applies to the rounded seconds: 90.4 s reads "90 seconds", while 90.5 s becomes 91
  // and (91 + 59) / 60 gives 2 minutes.
  if (s > 90) return fmt::format("Too many attempts. Try again in {} minutes.", (s + 59) / 60);
  return fmt::format("Too many attempts. Try again in {} seconds.", s);
}

Error tooManyError(Duration wait) {
  Error err(tooManyMessage(wait), ErrorKind::TooMany);
  err.with(TooManyError{wait});
  return err;
}

std::optional<Duration> tooManyWait(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (const auto* p = e->payload<TooManyError>()) return p->wait;
  return std::nullopt;
}

}  // namespace tp
