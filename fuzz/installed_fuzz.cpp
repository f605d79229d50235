// Arbitrary bytes as the printer list of a Windows helper (JSON of the
// printer and port records): read into installed queues. Nothing may
// crash or leak; every queue kept has a host and a print address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installed/installed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> own = {"localhost", "127.0.0.1", "::1"};
  auto list = tp::parseWindowsPrinters(std::string_view(reinterpret_cast<const char*>(data), size), own);
  if (!list) return 0;
  for (const auto& q : *list) {
    if (q.host.empty() || q.uri.empty()) std::abort();
  }
  return 0;
}
