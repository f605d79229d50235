// Where an IPP message (RFC 8010) ends in the bytes of a request body,
// found by walking its framing without decoding any value. The HTTP front
// calls it on its I/O threads to read a request's IPP message before a
// worker takes the request, so it is pure and quick.
#pragma once

#include <cstdint>
#include <string_view>

namespace tp {

// The length of the IPP message at the start of `bytes`: n > 0 when the
// message is complete within them (its end-of-attributes tag is byte n),
// 0 when more bytes are needed, -1 when the bytes cannot be the start of
// an IPP message (a zero tag, a version that is not 1.x or 2.x).
int64_t ippMessageLength(std::string_view bytes);

}  // namespace tp
