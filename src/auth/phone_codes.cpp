/*
 * Holds one slot per printer, and screen, claim and released move it through its states. screen
 * tidies the slot and hands out a code, claim trades the codes for a road, and released or ended
 * closes the road so that the next screen call can show a code again. A slot does not hold codes
 * and a road together: claim clears the codes, and screen makes none while a road is open. Phones
 * are found by session token, screens by printer id.
 */
#include "auth/phone_codes.h"

#include <algorithm>

#include "auth/hashes.h"
#include "base/random.h"

namespace tp {

namespace {

// 32 letters and digits that cannot be mistaken for each other (no l, o,
// 0, 1): five random bits each, no bias.
constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
// The mask with 31 in newCode relies on this size; a shorter alphabet would be read past its end.
static_assert(kAlphabet.size() == 32);

std::string newCode(size_t length) {
  std::string bytes = randomBytes(length);
  std::string out(length, ' ');
  // Each character stands for 8 of the 256 byte values, so all are equally likely. Byte 200, for
  // example, gives 200 & 31 = 8, the letter "i".
  for (size_t i = 0; i < length; i++) out[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) & 31];
  return out;
}

}  // namespace

PhoneCodes::PhoneCodes(std::function<Time()> clock, PhoneCodeRules rules)
    : clock_(std::move(clock)), rules_(rules) {}

Time PhoneCodes::clock() const { return clock_ ? clock_() : now(); }

void PhoneCodes::tidyLocked(Slot& s, Time now) {
  // The limits differ at the edge: a code exactly `life` old is dropped, while a road unused for
  // exactly `idle` stays.
  std::erase_if(s.codes, [&](const Code& c) { return now - c.made >= rules_.life; });
  if (s.road && now - s.road->seen > rules_.idle) s.road.reset();
}

PhoneCodes::Slot* PhoneCodes::findLocked(std::string_view code, Time now, size_t* index, std::string* printer) {
  Slot* found = nullptr;
  // Every code held is compared, whatever matched before: the time taken
  // tells nothing about which code (or how much of one) was right.
  for (auto& [id, slot] : slots_) {
    for (size_t i = 0; i < slot.codes.size(); i++) {
      const Code& c = slot.codes[i];
      bool same = constantTimeEqual(c.text, code);
      // Age is tested here as well because only screen() tidies, and only its own printer's slot,
      // so expired codes may still be held.
      bool good = now - c.made < rules_.life;
      if (same && good) {
        found = &slot;
        *index = i;
        *printer = id;
      }
    }
  }
  return found;
}

PhoneCodes::Slot* PhoneCodes::roadOfLocked(const std::string& token) {
  // An empty token stands for no session and must not match a road.
  if (token.empty()) return nullptr;
  for (auto& [id, slot] : slots_)
    if (slot.road && slot.road->token == token) return &slot;
  return nullptr;
}

PhoneScreen PhoneCodes::screen(const std::string& printer) {
  std::lock_guard lk(mu_);
  Time t = clock();
  Slot& s = slots_[printer];
  tidyLocked(s, t);
  PhoneScreen out;
  // This comes before the road check, so a fresh result is still offered while the next phone's
  // road is open.
  if (!s.resultJson.empty() && t - s.resultAt < rules_.resultShown) {
    out.resultSeq = s.resultSeq;
    out.resultJson = s.resultJson;
  }
  if (s.road) {
    out.phone = true;
    return out;
  }
  // With the default rules a code made at 0:00 is shown until 1:00, when a second one replaces it
  // on screen; the first can still be claimed until 2:00. A phone that scanned just before the
  // change thus has about a minute left.
  if (s.codes.empty() || t - s.codes.back().made >= rules_.shown) s.codes.push_back(Code{newCode(rules_.length), t});
  out.code = s.codes.back().text;
  out.left = rules_.life - (t - s.codes.back().made);
  return out;
}

std::optional<std::string> PhoneCodes::printerOf(std::string_view code) {
  std::lock_guard lk(mu_);
  size_t index = 0;
  std::string printer;
  if (!findLocked(code, clock(), &index, &printer)) return std::nullopt;
  return printer;
}

Result<std::string> PhoneCodes::claim(std::string_view code, std::string_view printer, const std::string& token) {
  std::lock_guard lk(mu_);
  Time t = clock();
  size_t index = 0;
  std::string id;
  Slot* s = findLocked(code, t, &index, &id);
  if (!s || (!printer.empty() && printer != id)) return Error(std::string(kPhoneCodeRefused), ErrorKind::Invalid);
  // Clearing the codes under the same lock as the search is what makes a second claim with this
  // code fail.
  s->codes.clear();
  s->road = Road{token, t};
  return id;
}

void PhoneCodes::screenSignedIn(const std::string& printer) {
  std::lock_guard lk(mu_);
  if (auto it = slots_.find(printer); it != slots_.end()) it->second.codes.clear();
}

void PhoneCodes::touched(const std::string& token) {
  std::lock_guard lk(mu_);
  if (Slot* s = roadOfLocked(token)) s->road->seen = clock();
}

void PhoneCodes::released(const std::string& token, std::string resultJson) {
  std::lock_guard lk(mu_);
  Slot* s = roadOfLocked(token);
  // A token without a road, such as one already closed for idleness, has no printer to show
  // results at, so they are dropped.
  if (!s) return;
  s->road.reset();
  // The counter is shared by all printers and starts at 1, which leaves 0 in PhoneScreen to mean
  // no result.
  s->resultSeq = nextSeq_++;
  s->resultJson = std::move(resultJson);
  s->resultAt = clock();
}

void PhoneCodes::ended(const std::string& token) {
  std::lock_guard lk(mu_);
  if (Slot* s = roadOfLocked(token)) s->road.reset();
}

size_t PhoneCodes::codeCount() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, slot] : slots_) n += slot.codes.size();
  return n;
}

}  // namespace tp
