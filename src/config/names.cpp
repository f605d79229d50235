#include "config/names.h"

#include <locale.h>

#include <cwctype>

#include "base/utf8.h"
#include "config/config.h"

namespace tp {

namespace {

// The C locale's towlower knows ASCII only; the built-in C.UTF-8 locale
// carries Unicode's case table. Made once; reading it is thread-safe.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  locale_t loc = unicodeLocale();
  if (!loc) return c;
  wint_t l = towlower_l(static_cast<wint_t>(c), loc);
  // Never turn a character into something that is not one (a surrogate).
  if (l >= 0xD800 && l <= 0xDFFF) return c;
  return static_cast<char32_t>(l);
}

}  // namespace

std::string_view trimText(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size()) {
    char32_t c = utf8::decode(s, begin, len);
    if (c == utf8::kInvalid || !utf8::isSpace(c)) break;
    begin += len;
  }
  // Find the end of the last character that is not white space.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    char32_t c = utf8::decode(s, i, len);
    i += len;
    if (c == utf8::kInvalid || !utf8::isSpace(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, len = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      i++;
      continue;
    }
    char32_t c = utf8::decode(s, i, len);
    if (c == utf8::kInvalid) {
      out += static_cast<char>(b);
      i++;
      continue;
    }
    utf8::append(out, lowerRune(c));
    i += len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return lowerText(a) == lowerText(b);
}

std::string normUser(std::string_view name) {
  std::string n = lowerText(trimText(name));
  if (size_t slash = n.rfind('\\'); slash != std::string::npos) n.erase(0, slash + 1);
  // "SITE\ anna" is anna too.
  std::string_view t = trimText(n);
  if (t.size() != n.size()) return std::string(t);
  return n;
}

}  // namespace tp
