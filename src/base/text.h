// The text rules for untrusted names and labels.
#pragma once

#include <string>
#include <string_view>

namespace tp {

// Makes an untrusted name or label safe to store and show: repairs invalid
// UTF-8 (bytes 0x80-0x9F read as Windows-1252, other stray bytes as
// Latin-1), folds every run of Unicode white space into one space, drops
// control characters, bidirectional controls and marks, byte-order marks,
// non-characters and private-use characters, keeps at most `limit`
// characters (code points), and never begins or ends with a space or ends
// with a zero-width joiner.
std::string cleanText(std::string_view text, size_t limit);

// Fits a name into an IPP name value: at most 255 bytes, never cut inside a
// UTF-8 sequence, no trailing zero-width joiner after a cut.
std::string ippName(std::string_view text);

}  // namespace tp
