// Base64 of RFC 4648 with the standard alphabet (A-Z a-z 0-9 + /): the one
// encoder and the two decoders, each with its own rules.
//
// Pure functions and a small value type; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

// Standard base64 with "=" padding, on one line: "fo" is "Zm8=".
std::string base64Encode(std::string_view bytes);

// Standard base64 without padding, as stored password hashes hold it:
// "fo" is "Zm8".
std::string base64RawEncode(std::string_view bytes);
// The bytes of base64RawEncode's text; nullopt for anything that is not
// exactly that: padding, white space, another character, an impossible
// length (one character past a group of four).
std::optional<std::string> base64RawDecode(std::string_view text);

// Strict standard base64 with padding, for what copiers send: tabs, line
// feeds, carriage returns and spaces are skipped. Any other character
// outside the alphabet, padding that is missing or misplaced, and text
// after the padding are errors: "invalid base64 data at byte N" (N counted
// without the skipped characters), kind Invalid.
Result<std::string> base64DecodeStrict(std::string_view text);

// The same decoder fed in pieces, so that a large part is decoded without a
// copy of its encoded text: feed each piece in order, then finish.
class Base64StrictDecoder {
 public:
  // Appends the bytes of whole groups to out; the first error ends the data.
  Status feed(std::string_view text, std::string& out);
  // The text has ended: an error when it ended inside a group.
  Status finish() const;

 private:
  Error invalid() const;

  uint32_t quad_ = 0;   // the values of the group so far, 6 bits each
  size_t have_ = 0;     // characters of the group so far, padding included
  size_t pads_ = 0;     // "=" in the group so far
  bool ended_ = false;  // a group with padding ended the data
  size_t pos_ = 0;      // characters seen, the skipped ones not counted
};

}  // namespace tp
