/*
 * Turns each three bytes into four characters of 6 bits and back. Both decoders look characters up
 * in one table derived from the encoder's alphabet, so the two directions cannot drift apart. The
 * raw decoder handles a whole text at once, while the strict one keeps its group between calls, so
 * a piece may end anywhere. Only finish can tell that the last group was cut short, so it must
 * follow the last feed.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace tp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 character, -1 for the others.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
int valueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64RawEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3 + 2);
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[v >> shift & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One byte left over gives two characters and two bytes give three; the bits that are missing
  // count as zero.
  unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += kAlphabet[v >> 18 & 63];
  out += kAlphabet[v >> 12 & 63];
  if (rest == 2) out += kAlphabet[v >> 6 & 63];
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out = base64RawEncode(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> base64RawDecode(std::string_view text) {
  // A single character past a group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = valueOf(c);
    if (v < 0) return std::nullopt;
    // At most 12 bits are ever pending, so the mask loses none of them. For "Zm8" the values 25,
    // 38 and 60 give "f" after the second character, with 4 bits left over, and "o" after the
    // third.
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

Status Base64StrictDecoder::feed(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (ended_) return invalid();
    if (c == '=') {
      // A group needs two characters to make even one byte, so padding can only be its third or
      // fourth.
      if (have_ < 2) return invalid();
      ++pads_;
    } else {
      int v = valueOf(c);
      if (v < 0 || pads_ > 0) return invalid();
      quad_ |= static_cast<uint32_t>(v) << (18 - 6 * have_);
    }
    ++have_;
    // Counted only once a character is accepted, so an error names the zero-based place of the
    // offending one: "Zm8=A" fails at byte 4.
    ++pos_;
    if (have_ < 4) continue;
    out.push_back(static_cast<char>(quad_ >> 16));
    if (pads_ < 2) out.push_back(static_cast<char>(quad_ >> 8));
    if (pads_ < 1) out.push_back(static_cast<char>(quad_));
    ended_ = pads_ > 0;
    quad_ = 0;
    have_ = 0;
  }
  return okStatus();
}

Status Base64StrictDecoder::finish() const { return have_ == 0 ? okStatus() : invalid(); }

Error Base64StrictDecoder::invalid() const {
  return Error(fmt::format("invalid base64 data at byte {}", pos_), ErrorKind::Invalid);
}

Result<std::string> base64DecodeStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64StrictDecoder d;
  if (auto st = d.feed(text, out); !st) return st.error();
  if (auto st = d.finish(); !st) return st.error();
  return out;
}

}  // namespace tp
