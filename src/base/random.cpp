/*
 * Draws bytes from OpenSSL's RAND_bytes and aborts on any result but 1, so a caller never gets the
 * zero-filled buffer as randomness.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace tp {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("tarnwey-print: the random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string randomToken(size_t n) { return hexEncode(randomBytes(n)); }

}  // namespace tp
