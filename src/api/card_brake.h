// A brake on probing card numbers through POST /api/link-card (private to
// the api unit). Linking answers "this card is already linked to someone
// else" for any card that belongs to a person, so without a brake a
// signed-in screen could try badge numbers one after another and learn
// which ones sign in as somebody. After kCardProbes such refusals from one
// client address within a minute, further link attempts from there wait
// until the oldest is a minute old.
//
// Any thread; the lock is held only inside each call.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "auth/address_limit.h"
#include "base/format.h"

namespace tp::api {

class CardBrake {
 public:
  static constexpr size_t kCardProbes = 5;

  // How long the address must wait before it may try again (zero: now).
  Duration wait(const std::string& addr, Time now);
  // Counts one refusal of a card that is someone else's; true when this
  // one starts the wait (for the security event).
  bool refused(const std::string& addr, Time now);

 private:
  std::mutex mu_;
  AddressLimit refusals_{kCardProbes};
};

}  // namespace tp::api
