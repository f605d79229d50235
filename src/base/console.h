// The command line of the console commands: their options and their
// printed lines.
//
// Options are written "-name value", "-name=value", "--name value" or
// "--name=value". Each command decides what a word that is not an option
// means (the command's name, a code, an error) and whether "--" ends the
// options; this module reads one option at a time.
//
// Console functions: call them from the main thread of a command.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tp {

// One option a command takes; a switch (takesValue false) has no value of
// its own, though "-name=value" is still read as the switch.
struct FlagSpec {
  std::string_view name;
  bool takesValue = true;
};

struct Flag {
  std::string name;
  std::string value;  // "" for a switch written without "="
};

// Whether a word is written as an option: two characters or more, the
// first "-". "--" is one too: a command that ends its options there tests
// for it first.
bool isFlagWord(std::string_view word);

// Reads the option words[i] (which must pass isFlagWord) and moves i to its
// last word: the next one when the value follows as a word of its own.
// Errors (kind Invalid): "flag provided but not defined: -NAME" for a name
// not in specs, "flag needs an argument: -NAME" when no word follows.
Result<Flag> readFlag(const std::vector<std::string>& words, size_t& i, const std::vector<FlagSpec>& specs);

// Words that must all be options with values, of the names given: the
// value of each name (the last one when a name comes twice). Errors (kind
// Invalid): "unexpected %q" for a word that is not an option, and
// readFlag's.
Result<std::map<std::string, std::string>> readFlags(const std::vector<std::string>& words,
                                                     std::initializer_list<std::string_view> names);

// Writes text to a console stream in one write and flushes it, so that
// lines of the output and of the error stream arrive in order.
void printConsole(std::FILE* out, std::string_view text);

}  // namespace tp
