/*
 * Checks how command-line words become options. readFlag reads one option and reports through the
 * caller's index how far it got; readFlags reads a whole list into a map and refuses plain words.
 * Error texts are compared in full, so changing their wording breaks these tests.
 */
#include "base/console.h"

#include <gtest/gtest.h>

using namespace tp;

TEST(Flags, ReadOneOption) {
  // The false makes h a switch: it leaves the next word alone, yet "-h=1" still gives it a value.
  const std::vector<FlagSpec> specs = {{"portal"}, {"unit-dir"}, {"h", false}};
  struct Case {
    std::vector<std::string> words;
    std::string name, value, err;
    size_t last;  // where i stands after the read
  } cases[] = {
      {{"-portal", "https://p"}, "portal", "https://p", "", 1},
      {{"--portal", "https://p", "x"}, "portal", "https://p", "", 1},
      {{"-portal=https://p", "x"}, "portal", "https://p", "", 0},
      {{"--unit-dir="}, "unit-dir", "", "", 0},           // an empty value given with "="
      {{"-portal=a=b"}, "portal", "a=b", "", 0},          // the first "=" ends the name
      {{"-h", "CODE"}, "h", "", "", 0},                   // a switch takes no word
      {{"-h=1"}, "h", "1", "", 0},
      {{"-portal"}, "", "", "flag needs an argument: -portal", 0},
      {{"-p", "x"}, "", "", "flag provided but not defined: -p", 0},
      {{"--"}, "", "", "flag provided but not defined: -", 0},
      {{"---portal", "x"}, "", "", "flag provided but not defined: --portal", 0},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    auto f = readFlag(c.words, i, specs);
    if (c.err.empty()) {
      ASSERT_TRUE(f.ok()) << c.words[0] << ": " << f.error().message();
      EXPECT_EQ(f->name, c.name) << c.words[0];
      EXPECT_EQ(f->value, c.value) << c.words[0];
      EXPECT_EQ(i, c.last) << c.words[0];
    } else {
      ASSERT_FALSE(f.ok()) << c.words[0];
      // At most two dashes are taken off and the message puts one back, so "---portal" is reported
      // as "--portal" and "--" as "-".
      EXPECT_EQ(f.error().message(), c.err);
      EXPECT_EQ(f.error().kind(), ErrorKind::Invalid);
    }
  }
  // "--" counts as an option word, so it does not quietly end the options; a lone "-" is a plain
  // word.
  for (std::string_view w : {"-x", "--", "--config"}) EXPECT_TRUE(isFlagWord(w)) << w;
  for (std::string_view w : {"", "-", "x", "CODE-1"}) EXPECT_FALSE(isFlagWord(w)) << w;
}

TEST(Flags, OptionsOnly) {
  // unit-dir is given twice and the later value, "/v", is kept.
  auto ok = readFlags({"-unit-dir", "/u", "--portal=https://p", "-unit-dir=/v"}, {"portal", "unit-dir"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"portal", "https://p"}, {"unit-dir", "/v"}}));
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } errors[] = {
      {{"extra"}, "unexpected \"extra\""},
      {{"-portal", "p", "-"}, "unexpected \"-\""},
      {{"-install-dir", "/x"}, "flag provided but not defined: -install-dir"},
      {{"-portal"}, "flag needs an argument: -portal"},
  };
  for (const auto& c : errors) {
    auto r = readFlags(c.words, {"portal", "unit-dir"});
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}
