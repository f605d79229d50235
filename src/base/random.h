// Cryptographic randomness.
#pragma once

#include <string>

namespace tp {

// n bytes of the system's cryptographic random source.
// The process ends when the source fails: nothing can work without it.
std::string randomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string randomToken(size_t n);

}  // namespace tp
