// portal-state.json may be damaged in any way: reading it must never
// crash, and a state that reads must write out as a file that reads back
// to the same state and the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = tp::decodeState(in);
  if (!s) return 0;
  std::string once = tp::encodeState(*s);
  auto back = tp::decodeState(once);
  if (!back) {
    std::fprintf(stderr, "written state does not read back: %s\n%s\n", back.error().message().c_str(), once.c_str());
    std::abort();
  }
  if (!(*back == *s) || tp::encodeState(*back) != once) {
    std::fprintf(stderr, "state changes when written and read\n%s\n", once.c_str());
    std::abort();
  }
  return 0;
}
