// Release from a phone: the short codes a release screen shows as a QR
// code, and the phone roads they open.
//
// Design note. One PhoneCodes per server. For each printer it keeps the
// codes its screen has shown that are still good, and at most one phone
// road: the phone session that signed in with one of them. Its lock `mu_`
// guards both and is held only inside one operation; it calls nothing
// while held.
//
//   code made ──(screen asks again after `shown`)──> a newer code is shown,
//                                                   the older stays good
//   code good ──(2 min)──────────────────────────> expired
//   code good ──(a phone signs in with it)────────> every code of the
//                                                   printer dropped; road open
//   code good ──(someone signs in at the screen)──> every code of the
//                                                   printer dropped
//   road open ──(first release result | Done | `idle` without use)──> closed
//
// A code is good for one sign-in, at the printer it was made for, for
// `life` after it was made. It is compared in constant time, and claimed
// under the lock, so of two phones racing for one code exactly one wins.
// Codes are never logged. Everything lives in memory: a restart makes new
// codes.
//
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tp {

struct PhoneCodeRules {
  std::chrono::nanoseconds life = std::chrono::minutes(2);   // a code is good this long
  std::chrono::nanoseconds shown = std::chrono::minutes(1);  // then the screen gets a newer one
  std::chrono::nanoseconds idle = std::chrono::minutes(2);   // a road ends after this long unused
  // How long the screen is offered a road's release results.
  std::chrono::nanoseconds resultShown = std::chrono::minutes(1);
  size_t length = 12;  // characters of a code (5 bits each)
};

// What a screen of one printer shows while nobody is signed in at it.
struct PhoneScreen {
  // A phone signed in with one of this printer's codes and has not
  // released yet: the screen shows "Releasing from a phone…" and no code.
  bool phone = false;
  std::string code;                       // the code to show (empty while `phone`)
  std::chrono::nanoseconds left{};        // how long `code` stays good
  // The last road's release results (their JSON text) while they are
  // fresh, numbered so that the screen shows each only once.
  uint64_t resultSeq = 0;
  std::string resultJson;
};

// Why a code was refused; the answer does not say whether the code was
// never made, expired, used, or belongs to another printer.
inline constexpr std::string_view kPhoneCodeRefused =
    "This code is no longer valid. Scan the code on the copier's screen again.";

class PhoneCodes {
 public:
  // clock: the time of every rule (unset: tp::now); tests drive it.
  explicit PhoneCodes(std::function<Time()> clock = {}, PhoneCodeRules rules = {});
  PhoneCodes(const PhoneCodes&) = delete;
  PhoneCodes& operator=(const PhoneCodes&) = delete;

  // What the printer's screen shows now: the newest good code, or a new one
  // when there is none younger than `shown`; nothing while a road is open.
  PhoneScreen screen(const std::string& printer);

  // The printer a good code was made for; nullopt otherwise (never made,
  // expired, used or dropped). Does not use the code up.
  std::optional<std::string> printerOf(std::string_view code);

  // Uses the code up for the phone session `token`: every code of its
  // printer is dropped and the road opens. Fails with kPhoneCodeRefused
  // when the code is not good, or when `printer` is given and is not the
  // code's printer. Of many calls with one code, at most one succeeds.
  Result<std::string> claim(std::string_view code, std::string_view printer, const std::string& token);

  // Someone signed in at the printer's screen: its codes are dropped.
  void screenSignedIn(const std::string& printer);

  // The phone session was used (it keeps its road open).
  void touched(const std::string& token);
  // The phone session's release ended with results (JSON text): the road
  // closes and the screen is offered the results.
  void released(const std::string& token, std::string resultJson);
  // The phone session ended (Done, signed out): its road closes.
  void ended(const std::string& token);

  // Codes held, over all printers (for tests).
  size_t codeCount();

 private:
  struct Code {
    std::string text;
    Time made{};
  };
  struct Road {
    std::string token;
    Time seen{};
  };
  struct Slot {
    std::vector<Code> codes;  // oldest first
    std::optional<Road> road;
    uint64_t resultSeq = 0;
    std::string resultJson;
    Time resultAt{};
  };

  Time clock() const;
  // Drops the expired codes and a road idle too long.
  void tidyLocked(Slot& s, Time now);
  // The slot holding a good code equal to `code` (constant time over every
  // code held), with the code's index; nullptr when none.
  Slot* findLocked(std::string_view code, Time now, size_t* index, std::string* printer);
  Slot* roadOfLocked(const std::string& token);

  const std::function<Time()> clock_;
  const PhoneCodeRules rules_;
  std::mutex mu_;
  std::map<std::string, Slot> slots_;  // by printer id
  uint64_t nextSeq_ = 1;
};

}  // namespace tp
