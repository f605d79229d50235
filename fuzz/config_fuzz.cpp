// Configuration JSON from the file or the portal: reading must never crash,
// and whatever is read must write out as JSON that reads back to the same
// bytes, before and after normalise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/url.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b = {}) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// encode(parse(encode(c))) must equal encode(c); returns the bytes.
std::string roundTrip(const tp::Config& c) {
  std::string once = tp::encodeConfig(c);
  auto back = tp::parseConfig(once, "fuzz.json");
  if (!back) fail("written configuration does not read back", once, back.error().message());
  std::string twice = tp::encodeConfig(*back);
  if (twice != once) fail("written configuration changes when read and written again", once, twice);
  return once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Printer addresses come from the same outside source.
  (void)tp::parseUri(in);
  auto c = tp::parseConfig(in, "fuzz.json");
  if (!c) return 0;
  roundTrip(*c);
  if (!c->normalise()) return 0;
  std::string first = roundTrip(*c);

  // A normalised configuration read back normalises again to itself.
  auto again = tp::parseConfig(first, "fuzz.json");
  if (!again) fail("normalised configuration does not read back", first);
  if (tp::Status s = again->normalise(); !s) fail("normalised configuration fails normalise", first, s.error().message());
  std::string second = tp::encodeConfig(*again);
  if (second != first) fail("normalise is not idempotent", first, second);
  if (again->hashKey != c->hashKey) fail("hash key changes", first);

  // The look-ups must hold up on whatever the configuration holds.
  for (const auto& q : c->queues) (void)c->formatsFor(q);
  for (const auto& u : c->users) {
    if (c->userByName(u.username) == nullptr) fail("a configured person is not found", u.username);
    for (const auto& p : c->printers) {
      (void)c->mayRelease(u.username, p);
      (void)c->mayRelease(u.email, p);
    }
  }
  return 0;
}
