// The scanned files of an arbitrary message: the extraction never crashes,
// and every file it names has a name that saving makes safe.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "scan/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto files = tp::scanAttachments(in);
  if (!files) return 0;
  for (const auto& f : *files) {
    std::string safe = tp::safeName(f.name);
    if (safe.empty() || safe == "." || safe == ".." || safe.find_first_of("/\\") != std::string::npos) {
      std::fprintf(stderr, "unsafe name from %zu bytes\n", size);
      std::abort();
    }
  }
  return 0;
}
