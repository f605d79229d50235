/*
 * Holds the encoders and both decoders to fixed tables. The first table is read in both
 * directions: its padded text must come back through the strict decoder as the input. The strict
 * decoder is then run on whole strings and on pieces, where feed appends to one output string and
 * finish tells whether the text ended on a full group. Errors are compared by their text, so the
 * position in it is part of what callers may rely on.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

using namespace tp;

TEST(Base64Encode, PadsToGroupsOfFour) {
  struct Row {
    // raw is padded without its "=": one byte over a group of three gives two signs, two bytes
    // give three.
    std::string in, padded, raw;
  } rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw==", "AHVzZXIAcGFzcw"},  // AUTH PLAIN
      {"\xfb\xff", "+/8=", "+/8"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(base64Encode(r.in), r.padded) << testing::PrintToString(r.in);
    EXPECT_EQ(base64RawEncode(r.in), r.raw) << testing::PrintToString(r.in);
    auto strict = base64DecodeStrict(r.padded);
    // ASSERT, since the next line reads the value.
    ASSERT_TRUE(strict.ok()) << r.padded;
    EXPECT_EQ(*strict, r.in);
  }
}

TEST(Base64Raw, RoundTripsAndRejectsWhatIsNotRawStandard) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    auto d = base64RawDecode(base64RawEncode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base64RawEncode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64RawEncode("fo"), "Zm8");
  EXPECT_EQ(base64RawEncode("\xfb\xff"), "+/8");
  // Refused in turn: padding, five signs (the last carries six bits, less than a byte), both signs
  // of the URL alphabet, a space, and a single sign.
  for (const char* bad : {"Zm8=", "Zm9vY", "Zm-8", "Zm_8", "Zm 8", "Z"}) EXPECT_FALSE(base64RawDecode(bad)) << bad;
}

TEST(Base64Strict, SkipsFourSpacesAndRefusesTheRest) {
  // Positions count from zero. "YQ=a" fails at 3, where the second "=" must stand; "YQ" fails at
  // 2, its end.
  struct Row {
    std::string in;
    std::string want;  // the bytes, or the error
    bool ok;
  } rows[] = {
      {"JVBERi0xLjQK", "%PDF-1.4\n", true},
      {"JVBE\r\nRi0x LjQK\t", "%PDF-1.4\n", true},  // the four white-space characters are skipped
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"", "", true},
      {"JVBE!!!!@@@@####", "invalid base64 data at byte 4", false},
      {"JVBE-_xL", "invalid base64 data at byte 4", false},  // the URL alphabet is not ours
      {"YQ", "invalid base64 data at byte 2", false},        // padding missing
      {"YQ=", "invalid base64 data at byte 3", false},
      {"Y===", "invalid base64 data at byte 1", false},
      {"YQ==YQ==", "invalid base64 data at byte 4", false},  // text after the padding
      {"YQ=a", "invalid base64 data at byte 3", false},
      {"JVBE\x0bRi0x", "invalid base64 data at byte 4", false},  // other white space is not skipped
  };
  for (const auto& r : rows) {
    auto got = base64DecodeStrict(r.in);
    if (r.ok) {
      ASSERT_TRUE(got.ok()) << testing::PrintToString(r.in) << ": " << got.error().message();
      EXPECT_EQ(*got, r.want) << testing::PrintToString(r.in);
    } else {
      ASSERT_FALSE(got.ok()) << testing::PrintToString(r.in);
      EXPECT_EQ(got.error().message(), r.want) << testing::PrintToString(r.in);
    }
  }
}

TEST(Base64Strict, PiecesDecodeAsTheWhole) {
  // A group, its padding and the skipped characters split across pieces;
  // the error position counts across pieces too.
  std::string out;
  Base64StrictDecoder d;
  for (std::string_view piece : {"JV", "BERi0\r", "\nxLjQ", "KYQ", "=", "="})
    ASSERT_TRUE(d.feed(piece, out).ok()) << piece;
  EXPECT_TRUE(d.finish().ok());
  EXPECT_EQ(out, "%PDF-1.4\na");
  Base64StrictDecoder cut;
  out.clear();
  // The skipped space is not counted: seven bytes are fed here but six are signs, so the error
  // below is at 6.
  ASSERT_TRUE(cut.feed("JVBE Ri", out).ok());
  EXPECT_FALSE(cut.finish().ok());
  auto st = cut.feed("!", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid base64 data at byte 6");
  EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
}
