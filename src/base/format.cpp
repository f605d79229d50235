/*
 * Turns times, durations, bytes and text into their written forms, and reads times and hexadecimal
 * back. Times pass through whole seconds and a day number counted from 1970: formatTimeImpl rounds
 * down to the day and civilFromDays finds its date, while parseTime goes the other way through
 * daysFromCivil. The smallest Time stands for year 1 and is treated apart in both directions. The
 * functions keep no state between calls, and the parsers answer nullopt for input they reject.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "base/utf8.h"

namespace tp {

using namespace std::chrono;

namespace {
// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to an unsigned month wraps around to the right value. For 2024-03-01 this gives doy
  // 0, then doe 24 * 365 + 6 = 8766, and the result 5 * 146097 + 8766 - 719468 = 19783.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};
// The inverse of daysFromCivil. Day 19783 becomes 739251 after the shift, so era 5 and doe 8766;
// yoe is (8766 - 6) / 365 = 24, doy 0 and mp 0, which is 2024-03-01.
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative days are first lowered by 146096 to round down: -1
  // lands in era -1 with doe 146096, never negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

std::string formatTimeImpl(Time t, bool fraction) {
  if (t == Time::min()) return "0001-01-01T00:00:00Z";
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Times before 1970 leave negative remainders, which are borrowed from the next unit here and
  // for days below. Half a second before the epoch becomes secs -1 and frac 500000000, then day -1
  // and rem 86399: 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  Civil c = civilFromDays(days);
  std::string out;
  // two() writes exactly two digits and needs a value from 0 to 99, hence the year is bounded here
  // and split in halves (2024 as 20 and 24).
  if (c.y >= 0 && c.y <= 9999) {
    // Written digit by digit: lists of jobs format two times a job, and a
    // format string parsed for each was most of a list's cost.
    char buf[20];
    auto two = [&buf](size_t at, int64_t v) {
      buf[at] = static_cast<char>('0' + v / 10);
      buf[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, c.y / 100);
    two(2, c.y % 100);
    buf[4] = '-';
    two(5, c.m);
    buf[7] = '-';
    two(8, c.d);
    buf[10] = 'T';
    two(11, rem / 3600);
    buf[13] = ':';
    two(14, (rem / 60) % 60);
    buf[16] = ':';
    two(17, rem % 60);
    out.reserve(31);
    out.assign(buf, 19);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, rem / 3600, (rem / 60) % 60,
                      rem % 60);
  }
  if (fraction && frac != 0) {
    // Padded to nine digits before the zeros are dropped: 5000000 ns must read .005, not .5.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}
}  // namespace

// Nanoseconds in 64 bits reach only the years 1678 to 2262, so the zero
// time (year 1) is kept as the smallest value and written as year 1.
Time zeroTime() { return Time::min(); }

Time now() { return time_point_cast<nanoseconds>(Clock::now()); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    size_t len = 0;
    char32_t cp = utf8::decode(s, i, len);
    if (cp == utf8::kInvalid) {
      // Only the offending byte is escaped and decoding resumes at the next one, so valid text
      // after it survives.
      out += fmt::format("\\x{:02x}", c);
      i++;
      continue;
    }
    if (!utf8::isPrintable(cp)) {
      if (cp < 0x10000)
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      else
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u;
  if (ns < 0) {
    sign = "-";
    // The smallest int64_t has no positive counterpart; adding 1 before the negation and again as
    // unsigned avoids the overflow.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  // Writes value / unit as a decimal without trailing zeros. The unit must be a power of ten,
  // since its zeros give the padding width: 1050000 over 1000000 has the remainder 50000, padded
  // to "050000", and reads "1.05".
  auto fracText = [](uint64_t value, uint64_t unit) {
    std::string whole = std::to_string(value / unit);
    uint64_t frac = value % unit;
    if (frac == 0) return whole;
    int digits = 0;
    for (uint64_t x = unit; x > 1; x /= 10) digits++;
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fracText(u, 1000) + "\u00b5s";
  if (u < 1000000000) return sign + fracText(u, 1000000) + "ms";
  uint64_t totalSec = u / 1000000000;
  uint64_t fracNs = u % 1000000000;
  uint64_t h = totalSec / 3600, m = (totalSec / 60) % 60, sec = totalSec % 60;
  std::string secText = fracText(sec * 1000000000 + fracNs, 1000000000) + "s";
  // Minutes are written even when 0 once there are hours. 3661.5 seconds gives h 1, m 1 and sec 1
  // with half a second left: 1h1m1.5s.
  if (h > 0) return sign + fmt::format("{}h{}m", h, m) + secText;
  if (m > 0) return sign + fmt::format("{}m", m) + secText;
  return sign + secText;
}

std::string formatTime(Time t) { return formatTimeImpl(t, true); }
std::string formatTimeSeconds(Time t) { return formatTimeImpl(t, false); }

std::optional<Time> parseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The size test must precede the direct indexing; digits checks its own bounds. The shortest
  // form has 20 characters, 19 for date and time and one for the zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t p = 19;
  int64_t frac = 0;
  if (p < s.size() && s[p] == '.') {
    p++;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are read but dropped, not rounded. Shorter fractions are scaled up
      // below: ".5" becomes 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[p] - '0');
        n++;
      }
      p++;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; n++) frac *= 10;
  }
  int64_t offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    p++;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int64_t oh, om;
    if (!digits(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(p + 4, 2, om)) return std::nullopt;
    // Local time runs ahead of UTC by a positive offset, so it is subtracted below: 13:00+02:00 is
    // 11:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[p] == '+' ? 1 : -1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 se - offset;
  // Tested before the range check, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0) return zeroTime();
  // Outside what 64-bit nanoseconds hold (years 1678 to 2262).
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  // Leaving out the outermost seconds lets the fraction be added without overflow and keeps a
  // parsed time from equalling zeroTime by accident.
  if (secs <= -kLimit || secs >= kLimit) return std::nullopt;
  return Time(seconds(secs) + nanoseconds(frac));
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // i + 1 stays in range because odd lengths were refused above. "4a" gives 4 * 16 + 10 = 74.
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool asciiStartsWithFold(std::string_view s, std::string_view prefix) {
  // The length test keeps a short s from matching; an empty prefix matches any s.
  return s.size() >= prefix.size() && asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace tp
