/*
 * Checks case folding at three levels: a single code point, the equality of two UTF-8 names, and
 * the folded text of a string. Folding is the simple kind, one code point for one, so a name never
 * changes its number of characters. Bytes that are not valid UTF-8 have to pass through unchanged,
 * so that names containing them can still be compared.
 */
#include "ipp/casefold.h"

#include <gtest/gtest.h>

using namespace tp;

TEST(SimpleFold, ScriptsThatFold) {
  struct Case {
    char32_t in, want;
    const char* what;
  } cases[] = {
      {U'A', U'a', "ASCII"},
      {U'a', U'a', "already folded"},
      {U'1', U'1', "digit"},
      {0x00C4, 0x00E4, "Latin-1 A with diaeresis"},
      {0x00DF, 0x00DF, "sharp s has no simple folding"},
      {0x1E9E, 0x00DF, "capital sharp s"},
      {0x0178, 0x00FF, "Y with diaeresis"},
      {0x0100, 0x0101, "Latin Extended-A, every other code point"},
      {0x0101, 0x0101, "Latin Extended-A small"},
      {0x017F, U's', "long s"},
      {0x212A, U'k', "Kelvin sign"},
      {0x212B, 0x00E5, "Angstrom sign"},
      {0x0130, 0x0130, "dotted capital I: Turkish-only folding, left alone"},
      {0x0131, 0x0131, "dotless i"},
      {0x03A3, 0x03C3, "Greek capital sigma"},
      {0x03C2, 0x03C3, "Greek final sigma"},
      {0x03D0, 0x03B2, "Greek beta symbol"},
      {0x0345, 0x03B9, "combining ypogegrammeni"},
      {0x0416, 0x0436, "Cyrillic Zhe"},
      {0x0400, 0x0450, "Cyrillic Ie with grave"},
      {0x0531, 0x0561, "Armenian"},
      {0x10A0, 0x2D00, "Georgian Asomtavruli"},
      {0x1C90, 0x10D0, "Georgian Mtavruli"},
      {0x13F8, 0x13F0, "Cherokee small letter folds to capital"},
      {0xAB70, 0x13A0, "Cherokee small letter A"},
      {0x13A0, 0x13A0, "Cherokee capital A"},
      {0x2C00, 0x2C30, "Glagolitic"},
      {0x10400, 0x10428, "Deseret"},
      {0xFF21, 0xFF41, "fullwidth A"},
      {0x24B6, 0x24D0, "circled A"},
      {0x1E921, 0x1E943, "Adlam, the last range"},
      {0x10FFFF, 0x10FFFF, "last code point"},
  };
  // The folded form is not always the small letter: Cherokee small letters fold to capitals, and
  // final sigma folds to ordinary sigma.
  for (const auto& c : cases) EXPECT_EQ(simpleFold(c.in), c.want) << c.what;
}

TEST(FoldedEqual, QueueNames) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"office", "OFFICE", true},
      {"B\xc3\xbcro", "B\xc3\x9cRO", true},                        // Büro, BÜRO
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", true},  // ΣΟΦΙΑ, σοφια
      {"\xcf\x82", "\xce\xa3", true},                                // ς, Σ
      {"\xe2\x84\xaaitchen", "kitchen", true},                       // Kelvin sign
      {"\xd0\x9f\xd0\xb5\xd1\x87\xd0\xb0\xd1\x82\xd1\x8c", "\xd0\xbf\xd0\x95\xd0\xa7\xd0\x90\xd0\xa2\xd0\xac", true},  // Печать
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},                        // fullwidth A, a
      {"office", "office ", false},
      {"office", "offic", false},
      {"stra\xc3\x9f" "e", "STRASSE", false},                        // simple folding keeps ß
      {"a\xff", "A\xff", true},                                      // invalid bytes match themselves
      {"a\xff", "a\xfe", false},
      {"\xc3", "\xc3\x83", false},                                   // a lone lead byte is not a character
      {"", "", true},
  };
  // Equality covers the whole string, so a trailing space or a missing letter makes names differ.
  // ß does not match SS because that would need one character to become two.
  for (const auto& c : cases) EXPECT_EQ(foldedEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(FoldText, KeepsInvalidBytes) {
  EXPECT_EQ(foldText("B\xc3\x9cRO"), "b\xc3\xbcro");
  // The valid letters around the bad byte still fold. The literals are split because B and b are
  // hex digits and would otherwise be read as part of the \xff escape.
  EXPECT_EQ(foldText("A\xff" "B"), "a\xff" "b");
}
