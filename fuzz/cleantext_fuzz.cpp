// cleanText and ippName on arbitrary bytes: the promises their callers rely
// on must hold for every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"

namespace {

// Aborting makes libFuzzer report a crash and keep the input, so the message needs only the sizes.
[[noreturn]] void fail(const char* what, std::string_view in, size_t limit) {
  std::fprintf(stderr, "%s (limit %zu, input of %zu bytes)\n", what, limit, in.size());
  std::abort();
}

// Covers control characters, marks and overrides of text direction, the byte order mark, two
// noncharacters, a private use area and every space but U+0020. The zero-width joiner U+200D is
// not among them: it may stay inside a text, just not at its end.
bool droppedOrSpace(char32_t c) {
  return (c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF ||
         (c >= 0xE000 && c <= 0xF8FF) || (c != ' ' && tp::utf8::isSpace(c));
}

void checkClean(std::string_view in, size_t limit, const std::string& whole) {
  const std::string out = tp::cleanText(in, limit);
  // Comes first because the decoding loop below relies on valid text to step by whole characters.
  if (!tp::utf8::valid(out)) fail("cleanText gave invalid UTF-8", in, limit);
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ')) fail("cleanText left a space at an end", in, limit);
  if (out.find("  ") != std::string::npos) fail("cleanText left two spaces together", in, limit);
  if (out.size() >= 3 && out.compare(out.size() - 3, 3, "\xE2\x80\x8D") == 0)
    fail("cleanText ends with a zero-width joiner", in, limit);
  size_t count = 0, i = 0, len = 0;
  while (i < out.size()) {
    char32_t c = tp::utf8::decode(out, i, len);
    if (droppedOrSpace(c)) fail("cleanText kept a character it must drop", in, limit);
    i += len;
    count++;
  }
  // The limit counts characters, not bytes: a two-byte letter counts once, and limit 0 allows only
  // an empty result.
  if (count > limit) fail("cleanText kept more characters than the limit", in, limit);
  // A smaller limit only cuts the text short.
  if (whole.compare(0, out.size(), out) != 0) fail("cleanText with a limit is not a prefix of the whole", in, limit);
  if (tp::cleanText(out, limit) != out) fail("cleanText is not idempotent", in, limit);
}

void checkIppName(std::string_view in) {
  const std::string out = tp::ippName(in);
  if (in.size() < 256) {
    if (out != in) fail("ippName changed a short name", in, 255);
    return;
  }
  if (out.size() > 255) fail("ippName gave more than 255 bytes", in, 255);
  if (in.substr(0, out.size()) != out) fail("ippName is not a prefix of its input", in, 255);
  if (out.size() >= 3 && out.compare(out.size() - 3, 3, "\xE2\x80\x8D") == 0)
    fail("ippName ends with a zero-width joiner", in, 255);
  // An ill-formed input may stay ill-formed. For a valid one of 254 ASCII bytes and a two-byte
  // letter, a cut at 255 would split the letter, so 254 is the longest result that passes.
  if (tp::utf8::valid(in) && !tp::utf8::valid(out)) fail("ippName cut inside a character", in, 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The uncut result, against which each limited one is compared as a prefix.
  const std::string whole = tp::cleanText(in, SIZE_MAX);
  for (size_t limit : {size_t{0}, size_t{1}, size_t{6}, size_t{64}, size_t{120}, size_t{200}, size_t{255}})
    checkClean(in, limit, whole);
  checkClean(in, SIZE_MAX, whole);
  checkIppName(in);
  return 0;
}
