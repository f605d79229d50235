/*
 * Makes and checks the site's hashes on top of OpenSSL. loadSiteKey supplies a key for hmacHex,
 * whose results are repeatable, so equal input can be matched by comparing hashes. Passwords take
 * another path: hashPassword draws a fresh salt each time, and checkPassword reads the salt and
 * count back out of the stored text to derive the key again. Both password functions share pbkdf2,
 * and checkPassword ends in constantTimeEqual.
 */
#include "auth/hashes.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/random.h"

namespace tp {

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";

Result<std::string> decodeSiteKey(const std::string& path, std::string_view text) {
  auto key = hexDecode(trimSpace(text));
  // 32 bytes take 64 hexadecimal digits; a longer key is accepted and used whole.
  if (!key || key->size() < 32) return Error(path + " is damaged", ErrorKind::Invalid);
  return *key;
}

}  // namespace

Result<std::string> loadSiteKey(const std::string& folder) {
  std::string path = joinPath(folder, "site.key");
  auto text = readFile(path);
  if (text) return decodeSiteKey(path, *text);
  // Only a missing file leads to a new key. Making one after, say, a permission error would leave
  // hashes made under the old key without a match.
  if (text.error().errnoValue() != ENOENT) return text.error();
  std::string key = randomBytes(32);
  // The exclusive create decides between two processes starting together: one writes its key, the
  // other gets EEXIST and must drop its own, or the two would hash differently.
  Status st = createFileExclusive(path, hexEncode(key) + "\n", 0600);
  if (st) return key;
  if (st.error().errnoValue() != EEXIST) return st.error();
  // Another process made the key first: use theirs.
  auto again = readFile(path);
  if (!again) return again.error();
  return decodeSiteKey(path, *again);
}

std::string hmacHex(std::string_view key, std::string_view label, std::string_view value) {
  value = trimSpace(value);
  std::string msg;
  msg.reserve(label.size() + 1 + value.size());
  msg.append(label);
  // The zero byte marks where the label ends. Without it, label "pin" with value "x1" and label
  // "pinx" with value "1" would give the same message.
  msg.push_back('\0');
  msg.append(value);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  static const unsigned char kNoKey = 0;
  // An empty string_view may have a null data pointer, so an empty key is passed as a real address
  // with length 0.
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), out, &outLen)) {
    // HMAC-SHA-256 over memory cannot fail short of a broken crypto library;
    // an empty answer never equals a stored hash.
    return {};
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), outLen));
}

std::string normCard(std::string_view card) {
  std::string out;
  out.reserve(card.size());
  for (char c : card) {
    if (c == ' ' || c == '-' || c == ':') continue;
    // Only A to Z are changed, whatever the locale: "04:A2-1B" becomes "04a21b".
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

namespace {

Result<std::string> pbkdf2(std::string_view password, std::string_view salt, int iterations, size_t keyLen) {
  std::string out(keyLen, '\0');
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : password.data();
  const unsigned char* sl = salt.empty() ? reinterpret_cast<const unsigned char*>(&kEmpty)
                                         : reinterpret_cast<const unsigned char*>(salt.data());
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), sl, static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(out.data())) != 1)
    return Error("password hashing failed");
  return out;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  // The salt's text goes into both the derivation and the stored hash, so checkPassword can use
  // the third part without decoding it.
  std::string salt = randomToken(16);
  auto key = pbkdf2(password, salt, kPasswordIterations, 32);
  if (!key) return key.error();
  return std::string(kScheme) + "$" + std::to_string(kPasswordIterations) + "$" + salt + "$" + base64RawEncode(*key);
}

bool checkPassword(std::string_view stored, std::string_view password) {
  std::string_view parts[4];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t d = stored.find('$', start);
    std::string_view part = stored.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start);
    // Four parts leave the loop at the break below. Text after a fourth "$" comes back here with n
    // at 4, before parts could be overrun.
    if (n == 4) return false;  // a fifth part
    parts[n++] = part;
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (n != 4 || parts[0] != kScheme) return false;
  std::string_view count = parts[1];
  // from_chars would accept a leading minus, so only digits are let through; a count too large for
  // int is caught by ec.
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (ec != std::errc() || end != count.data() + count.size() || iterations < kMinPasswordIterations) return false;
  auto want = base64RawDecode(parts[3]);
  if (!want || want->empty()) return false;
  // Count and key length come from the stored hash, not from the constants, so existing hashes
  // still match if kPasswordIterations is raised.
  auto got = pbkdf2(password, parts[2], iterations, want->size());
  return got && constantTimeEqual(*got, *want);
}

const std::string& dummyPasswordHash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = hashPassword(randomToken(16));
    if (!h) {
      std::string line = "tarnwey-print: " + h.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers, which is why stderr is flushed first.
      std::_Exit(1);
    }
    hash = std::move(*h);
  });
  return hash;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at: differences are gathered with OR, eight bytes
  // at a time, and only the total decides. (The crypto library's byte-wise
  // comparison was most of the time of a PIN sign-in against 5,000 people.)
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  // Takes the bytes left over after the blocks of eight: a 32-byte key leaves none, a 12-character
  // text leaves four.
  for (; i < a.size(); i++) diff |= static_cast<uint64_t>(static_cast<unsigned char>(a[i] ^ b[i]));
  volatile uint64_t seen = diff;  // keeps the comparison from being cut short
  return seen == 0;
}

}  // namespace tp
