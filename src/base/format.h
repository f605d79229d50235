// The exact text formats of the system's messages, files and log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tp {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The zero time, written 0001-01-01T00:00:00Z; "unset" for times in
// records. Other times must lie within the years 1678 to 2262.
Time zeroTime();
inline bool isZero(Time t) { return t == zeroTime(); }
// The current time (UTC, nanoseconds).
Time now();

// %q: the text in double quotes; ", \ and control characters escaped
// (\n, \t, \x07 ...), invalid UTF-8 bytes as \xNN; printable Unicode kept.
std::string quote(std::string_view s);

// Durations as 30s, 1m0s, 15m0s, 1h0m0s, 1.5s, 500ms, 0s.
std::string formatDuration(Duration d);

// UTC RFC 3339 with fractional seconds only as needed (trailing zeros
// dropped, up to nanoseconds) and the suffix Z: 2024-03-05T13:07:09.5Z.
std::string formatTime(Time t);
// The same, whole seconds only.
std::string formatTimeSeconds(Time t);
// Reads RFC 3339 (any offset, optional fraction); nullopt when it does not
// parse or lies outside the years 1678 to 2262 (the zero time excepted).
std::optional<Time> parseTime(std::string_view s);

// Lower-case hexadecimal of bytes, and back (nullopt on odd length or a
// non-hex character; upper and lower case accepted).
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);

// Whitespace trimming of ASCII space, tab, CR, LF, VT, FF.
std::string_view trimSpace(std::string_view s);
// ASCII lower case.
std::string asciiLower(std::string_view s);
// Equality with the ASCII letters A-Z and a-z taken as the same; every
// other byte (UTF-8 letters included) must match exactly. For protocol
// words: header names, commands, schemes, e-mail addresses. Names people
// type compare with the Unicode folding of the configuration instead.
bool asciiEqualFold(std::string_view a, std::string_view b);
// Whether s begins with prefix, compared as asciiEqualFold does.
bool asciiStartsWithFold(std::string_view s, std::string_view prefix);

}  // namespace tp
