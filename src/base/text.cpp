/*
 * Cleans names in two steps: decodeRepaired turns bytes into code points, mending invalid ones,
 * and cleanText filters them, folds spaces and applies the limit before encoding the rest again.
 * ippName instead works on the bytes and only shortens.
 */
#include "base/text.h"

#include <vector>

#include "base/utf8.h"

namespace tp {

namespace {
// Windows code page 1252 for 0x80-0x9F; the five unassigned bytes keep
// their own number (C1 controls, dropped by the walk).
constexpr char32_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kZwj = 0x200D;

bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF ||
         (c >= 0xE000 && c <= 0xF8FF);
}

std::vector<char32_t> decodeRepaired(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0, len;
  while (i < s.size()) {
    char32_t cp = utf8::decode(s, i, len);
    if (cp == utf8::kInvalid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      // Only the one bad byte is consumed, so decoding resumes at the next: a lone 0xE9 becomes
      // U+00E9.
      out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252[b - 0x80] : b);
      i++;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}
}  // namespace

std::string cleanText(std::string_view text, size_t limit) {
  std::vector<char32_t> kept;
  bool pendingSpace = false;
  for (char32_t c : decodeRepaired(text)) {
    // Tested before dropped(), because tab, newline and U+0085 are in both sets and must become a
    // space rather than vanish.
    if (utf8::isSpace(c)) {
      if (!kept.empty()) pendingSpace = true;
      continue;
    }
    if (dropped(c)) continue;
    if (kept.size() >= limit) break;
    if (pendingSpace) {
      kept.push_back(' ');
      // The space counts towards the limit: "ab cd" with limit 3 fills up at the space, which the
      // trim below removes, giving "ab".
      if (kept.size() >= limit) break;
    }
    kept.push_back(c);
    pendingSpace = false;
  }
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == kZwj)) kept.pop_back();
  std::string out;
  out.reserve(kept.size());
  for (char32_t c : kept) utf8::append(out, c);
  return out;
}

std::string ippName(std::string_view text) {
  if (text.size() < 256) return std::string(text);
  // Backs up to the start of a character: if a two-byte one fills bytes 254 and 255, the cut moves
  // to 254 and drops it whole.
  size_t cut = 255;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  std::string out(text.substr(0, cut));
  static const std::string zwj = "\xE2\x80\x8D";
  while (out.size() >= 3 && out.compare(out.size() - 3, 3, zwj) == 0) out.resize(out.size() - 3);
  return out;
}

}  // namespace tp
