// CRC-32C (Castagnoli), the check value of the journal's records: the
// processor's instruction where there is one, a table otherwise.
//
// Internal to the store unit. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tp {

// Continues crc over the bytes (start with 0).
uint32_t crc32c(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32c(std::string_view s) { return crc32c(0, s.data(), s.size()); }

}  // namespace tp
