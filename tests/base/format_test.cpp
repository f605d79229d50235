/*
 * Fixes the text forms used in messages and files: quoted strings, durations, UTC times, hex and
 * ASCII case folding. Inputs and expected texts stand side by side in tables, and the time and hex
 * tests also go back from text to value. Many rows sit on a boundary, such as a byte just outside
 * the letters or a date before 1970.
 */
#include "base/format.h"

#include <gtest/gtest.h>

using namespace tp;
using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheMessages) {
  struct Case {
    // Strings with a zero byte are built with their length, as a literal alone would end at that
    // byte.
    std::string in, want;
  } cases[] = {
      {"frobnicate", "\"frobnicate\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {std::string("bell\x07", 5), "\"bell\\a\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable Unicode kept
      {"bad\xff byte", "\"bad\\xff byte\""},     // invalid UTF-8
      {"\xe2\x80\xae", "\"\\u202e\""},            // right-to-left override is not printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Duration, LargestUnitFirst) {
  struct Case {
    // Once a larger unit appears the smaller ones stay, even at zero: 1h is "1h0m0s". 90min + 5s
    // is 5405 s, so 1h30m5s. Below a second the unit itself changes, as in "1.5ms".
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},         {30s, "30s"},       {60s, "1m0s"},      {2min, "2m0s"},      {15min, "15m0s"},
      {1h, "1h0m0s"},     {90min + 5s, "1h30m5s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {-30s, "-30s"},
      {std::chrono::microseconds(1500), "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Time, RFC3339WithTrimmedFractions) {
  auto t = parseTime("2024-03-05T13:07:09Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatTime(*t), "2024-03-05T13:07:09Z");
  // Trailing zeros of the fraction are dropped: 500ms gives ".5", not ".500000000".
  EXPECT_EQ(formatTime(*t + 500ms), "2024-03-05T13:07:09.5Z");
  EXPECT_EQ(formatTime(*t + 123456789ns), "2024-03-05T13:07:09.123456789Z");
  // The half second is cut off, not rounded up to :10.
  EXPECT_EQ(formatTimeSeconds(*t + 500ms), "2024-03-05T13:07:09Z");
  EXPECT_EQ(formatTime(zeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parseTime("0001-01-01T00:00:00Z"), zeroTime());
  // Offsets are converted to UTC.
  auto off = parseTime("2024-03-05T14:07:09.25+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(formatTime(*off), "2024-03-05T13:07:09.25Z");
  // Dates before 1970 and leap days survive a round trip.
  for (std::string s : {"1969-12-31T23:59:59.999Z", "2024-02-29T00:00:00Z", "2200-12-31T23:59:59Z"})
    EXPECT_EQ(formatTime(*parseTime(s)), s);
  // 1969-12-31T23:59:59Z is one second before the epoch, where a division rounding towards zero
  // would land on the wrong day.
  for (std::string s : {"1700-01-02T03:04:05Z", "1969-12-31T23:59:59Z", "2024-02-29T10:20:30Z", "2261-12-31T23:59:59Z"})
    EXPECT_EQ(formatTimeSeconds(*parseTime(s)), s);
  // Refused for a missing time, a missing zone, month 13, a point without digits, or trailing
  // text; the last is well formed, but its year is beyond what parseTime takes.
  for (std::string bad : {"", "2024-03-05", "2024-03-05T13:07:09", "2024-13-05T13:07:09Z", "2024-03-05T13:07:09.Z",
                          "2024-03-05T13:07:09Zjunk", "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(parseTime(bad)) << bad;
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  // Digits of either case are read, while hexEncode writes lower case.
  EXPECT_EQ(hexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // An odd number of digits leaves half a byte.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(AsciiFold, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"EHLO", "ehlo", true},
      {"", "", true},
      {"ldaps://", "LDAPS://", true},
      {"a@Example.ORG", "A@example.org", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit yet are not letters
      {"@", "`", false},                // nor 0x40 and 0x60
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: UTF-8 letters are not folded
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Compared in both orders, since folding just one side would pass in one of them.
    EXPECT_EQ(asciiEqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(asciiStartsWithFold("LDAPS://dc1", "ldaps://"));
  EXPECT_TRUE(asciiStartsWithFold("MAIL FROM:<a@b>", "mail from:"));
  EXPECT_FALSE(asciiStartsWithFold("ldap://dc1", "ldaps://"));
  // A text shorter than the prefix is no match; an empty prefix, below, matches.
  EXPECT_FALSE(asciiStartsWithFold("ldap", "ldaps://"));
  EXPECT_TRUE(asciiStartsWithFold("x", ""));
}
