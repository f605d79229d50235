// UTF-8 decoding and the few Unicode character classes the text rules need.
#pragma once

#include <string>
#include <string_view>

namespace tp::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the sequence starting at s[i]. Returns the code point and sets
// len to its length, or returns kInvalid (len = 1) for a byte that does not
// start a valid sequence (overlong forms, surrogates and values above
// U+10FFFF are invalid).
char32_t decode(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 encoding of cp.
void append(std::string& out, char32_t cp);

bool valid(std::string_view s);

// Unicode White_Space.
bool isSpace(char32_t cp);
// Printable in the sense of %q: not a control, format, separator other
// than the ASCII space, surrogate, private-use or non-character.
bool isPrintable(char32_t cp);

// Replaces every invalid byte with U+FFFD.
std::string toValid(std::string_view s);

}  // namespace tp::utf8
