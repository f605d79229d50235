// Text comparisons for names read from the configuration: user names,
// departments, groups and queue names compare after trimming Unicode white
// space and without regard to letter case.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tp {

// The text without leading and trailing Unicode white space (the no-break
// space and the ideographic space included, not only ASCII).
std::string_view trimText(std::string_view s);

// The text in lower case by Unicode's simple case mapping (Ä becomes ä,
// Ж becomes ж). Bytes that are not valid UTF-8 are kept as they are.
std::string lowerText(std::string_view s);

// Whether two texts are equal without regard to letter case.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tp
