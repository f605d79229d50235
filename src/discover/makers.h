// Makers and models from the texts printers and drivers report: the maker
// table (seventeen patterns, tried in their order) and the maker prefix
// removed from the front of a model text.
//
// The patterns are compiled once, on first use or by compileMakerPatterns()
// at start; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tp {

// Compiles the maker table and the prefix pattern now (idempotent), so that
// the first search does not pay for it.
void compileMakerPatterns();

// For each text in the order given, the maker table in its order: the first
// pattern that matches anywhere gives its maker name. The order of the
// texts wins over the order of the table. No match: "".
std::string makeOf(const std::vector<std::string>& texts);

// The model text: the maker prefix removed from its start, white space
// trimmed, a final " PS" removed, trimmed again, cleaned (at most 120
// characters).
std::string modelOf(std::string_view text);

}  // namespace tp
