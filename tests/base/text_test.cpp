#include "base/text.h"

#include <gtest/gtest.h>

using namespace tp;

TEST(CleanText, Table) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  Hello\t\tworld  ", 200, "Hello world"},
      {"  Hello\t\tworld  ", 6, "Hello"},  // the space written sixth is removed at the end
      {"  Hello\t\tworld  ", 7, "Hello w"},
      {"evil\xe2\x80\xae" "fdp.exe", 200, "evilfdp.exe"},            // right-to-left override dropped
      {"\x93quoted\x94", 200, "\xe2\x80\x9cquoted\xe2\x80\x9d"},     // Windows-1252 repair
      {"caf\xe9", 200, "caf\xc3\xa9"},                               // lone Latin-1 byte
      {" \t\r\n\x01\x7f\xc2\xa0\xe3\x80\x80", 200, ""},              // only white space and controls
      {"a\xc2\xa0\xc2\xa0" "b", 200, "a b"},                         // no-break spaces fold
      {"a\vb", 200, "a b"},                                          // vertical tab is white space
      {"x\xef\xbb\xbfy\xee\x80\x80z", 200, "xyz"},                   // BOM and private use dropped
      {"\xef\xbf\xbd", 200, "\xef\xbf\xbd"},                         // a real U+FFFD stays
      {"ab\xe2\x80\x8d", 200, "ab"},                                 // trailing zero-width joiner
      {"a\xe2\x80\x8d" "b", 200, "a\xe2\x80\x8d" "b"},               // inner joiner stays
      {"a\xe2\x80\x8d" "bc", 2, "a"},                                // joiner left at the cut
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},           // limit counts characters
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.limit), c.want) << c.in << " limit " << c.limit;
}

TEST(IppName, CutsAtCharacterBoundary) {
  EXPECT_EQ(ippName(std::string(300, 'a')), std::string(255, 'a'));
  EXPECT_EQ(ippName(std::string(255, 'a')), std::string(255, 'a'));
  std::string s = std::string(254, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(ippName(s), std::string(254, 'a'));
  std::string j = std::string(252, 'a') + "\xe2\x80\x8d" + "more";  // cut right after a joiner
  EXPECT_EQ(ippName(j), std::string(252, 'a'));
  EXPECT_EQ(ippName("short"), "short");
}
