// The site key and the hash rules for PINs, cards and passwords.
//
// PINs and cards are stored as keyed hashes (HMAC-SHA-256 under the hash
// key, see Auth::hashKey); passwords as salted PBKDF2-HMAC-SHA-256 hashes of
// the form "pbkdf2-sha256$<iterations>$<salt>$<key>". All functions are safe
// to call from any thread; the password functions are slow by design and
// belong on worker threads, never on an I/O thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

// Iterations of a password hash made here.
inline constexpr int kPasswordIterations = 210000;
// Fewest iterations a stored password hash may have and still match.
inline constexpr int kMinPasswordIterations = 10000;

// Reads the site key from "site.key" in folder: 64 lower-case hexadecimal
// characters and a line feed. When the file does not exist, 32 random bytes
// are made and written there with mode 0600. Surrounding white space is
// ignored; text that is not hexadecimal or gives fewer than 32 bytes fails
// with "<path> is damaged" (the file is never replaced). Other read and
// write errors are returned as they are.
Result<std::string> loadSiteKey(const std::string& folder);

// HMAC-SHA-256 under key over label, one zero byte and value with its
// surrounding white space trimmed, as 64 lower-case hexadecimal characters.
// Labels: "pin", "card", "uuid".
std::string hmacHex(std::string_view key, std::string_view label, std::string_view value);

// A card number's normal form: spaces, hyphens and colons removed, the rest
// in lower case, so that every way of writing one card gives one hash.
std::string normCard(std::string_view card);

// A new password hash: 210000 iterations, a salt of 16 random bytes written
// as 32 lower-case hexadecimal characters (those characters themselves are
// the salt used), a 32-byte key in standard base64 without padding. Fails
// only when the crypto library does.
Result<std::string> hashPassword(std::string_view password);

// Whether password matches a stored hash. The hash must have exactly four
// "$"-separated parts, "pbkdf2-sha256", a decimal count of at least 10000,
// any salt and a non-empty key in standard base64 without padding; anything
// else never matches. The key is compared in constant time.
bool checkPassword(std::string_view stored, std::string_view password);

// The throw-away hash that password sign-ins of unknown people are checked
// against, so that the time taken does not tell whether a person exists.
// Made once per process on first use; if it cannot be made the process ends.
const std::string& dummyPasswordHash();

// Compares two texts in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tp
