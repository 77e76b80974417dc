// The installation's file checksum: a CRC-32 with the reflected polynomial
// 0xEDB88320 whose register starts at 0 and is not inverted at the end.
// (zlib's crc32 starts at 0xFFFFFFFF and inverts; ours equals
// ~zlib_crc32(0xFFFFFFFF, data).) "123456789" gives 0x2DFD2D88.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

// Entry i is the register after feeding byte i into a zero register; the
// standard reflected table of IEEE 802.3 (entry 1 is 0x77073096).
const std::array<std::uint32_t, 256>& crc32_table();

// Continues a checksum: `crc` is the register after the bytes before `data`
// (0 for the first call). Returns the register after `data`.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// The checksum of one whole content.
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return crc32_update(0, bytes.data(), bytes.size());
}

// The checksum, one byte at a time through the table: the reference that the
// fast path is tested and measured against.
std::uint32_t crc32_bytewise(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace velmora
