// The console commands that make values for the configuration file:
//   hash-pin <value>       the PIN's keyed hash
//   hash-card <value>      the card's keyed hash (normCard first)
//   hash-password <value>  a new password hash
// A value of "-" is read from standard input instead (one line, its line
// end dropped), so that a PIN or password never shows in the process list
// or the shell's history.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tp {

// words[0] is the command word ("hash-pin", "hash-card" or
// "hash-password"), words[1] the value. Returns the line to print alone on
// standard output (without its line feed), or the error for the fatal path
// ("tarnwey-print: <error>", exit status 1): "usage: tarnwey-print <command>
// <value>" without a value, a site key that cannot be loaded or made, a
// failed password hash. The site key is read from (or made in) the folder of
// configPath; a configuration whose hash_key is set replaces it; a
// configuration that fails to load (under `rules`) is ignored.
// `in` is read for a value of "-".
Result<std::string> hashCommand(const std::vector<std::string>& words, const std::string& configPath,
                                const ConfigRules& rules, std::istream& in = std::cin);

}  // namespace tp
