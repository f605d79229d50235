// A configuration answer of the portal is untrusted: merging it with the
// local settings and normalising must never crash, and whatever merges
// must be cached as a file that loads back to the same configuration, with
// the directory's bind password blanked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "config/config.h"
#include "scratch.h"
#include "sync/syncer.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Built and normalised on the first call, then the same constant object for every input, so no
// input can change what the next one is merged with. Settings that do not normalise abort the run
// at once.
const tp::Config& local() {
  static const tp::Config c = [] {
    tp::Config l;
    l.listen = "127.0.0.1:8631";
    l.spoolDir = "/nonexistent/spool";
    l.scan.allowedFrom = {"10.0.0.9"};
    l.path = "/nonexistent/c.json";
    if (!l.normalise()) std::abort();
    return l;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto merged = tp::mergeRemote(in, &local(), "/nonexistent/c.json", {});
  (void)tp::mergeRemote(in, nullptr, "/nonexistent/c.json", {});
  if (!merged) return 0;
  if (merged->listen != local().listen || merged->spoolDir != local().spoolDir)
    fail("local settings lost", merged->listen);
  if (merged->hashKeyHex.empty()) fail("merged without a hash key", std::string(in));

  // Every input in the process reuses this one path, so each write has to replace the cache an
  // earlier input left before the load reads it.
  std::string path = tp::fuzz::scratchFolder("tp-portal-config-fuzz") + "/c.json";
  if (tp::Status st = tp::writeConfigCache(*merged, path); !st) fail("cache not written", st.error().message());
  auto back = tp::loadConfig(path, {});
  if (!back) fail("cached configuration does not load", back.error().message());
  // The hash key is compared by value, printers and users only by their number: an entry whose
  // content changed on the way passes here.
  if (back->hashKey != merged->hashKey || back->printers.size() != merged->printers.size() ||
      back->users.size() != merged->users.size())
    fail("cached configuration differs", tp::encodeConfig(*back));
  if (back->directoryJSON) {
    auto dir = tp::json::parse(*back->directoryJSON);
    // Only members at the top level are looked at. Keys are lowercased first, so "Bind_Password"
    // counts too, and its value must be an empty string: null or a number fails as well.
    if (dir && dir->is_object())
      for (const auto& kv : dir->as_object())
        if (tp::asciiLower(kv.key()) == "bind_password" && !(kv.value().is_string() && kv.value().as_string().empty()))
          fail("bind password kept in the cache", *back->directoryJSON);
  }
  return 0;
}
