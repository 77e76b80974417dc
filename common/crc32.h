// The installation's file checksum: a CRC-32 with the reflected polynomial
// 0xEDB88320 whose register starts at 0 and is not inverted at the end.
// (zlib's crc32 starts at 0xFFFFFFFF and inverts; ours equals
// ~zlib_crc32(0xFFFFFFFF, data).) "123456789" gives 0x2DFD2D88.
//
// Three ways to compute it, all giving the same register:
//   - bytewise: one table lookup per byte, the reference;
//   - slicing-by-16: sixteen tables, sixteen bytes per step, any CPU;
//   - carry-less multiplication folding (PCLMULQDQ), x86 CPUs that have it.
// crc32_update picks the fastest one this CPU runs, decided at run time, so
// one statically linked program runs on every x86-64.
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
// (0 for the first call). Returns the register after `data`. Any alignment,
// any size; `data` may be null when `size` is 0.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// The checksum of one whole content.
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return crc32_update(0, bytes.data(), bytes.size());
}

// The checksum, one byte at a time through the table: the reference that the
// fast paths are tested and measured against. Same contract as crc32_update.
std::uint32_t crc32_bytewise(std::uint32_t crc, const void* data, std::size_t size);

// The portable fast path (slicing-by-16), whatever the CPU. Same contract as
// crc32_update; exposed so that it is tested on CPUs that take another path.
std::uint32_t crc32_slicing(std::uint32_t crc, const void* data, std::size_t size);

// True when this CPU runs the carry-less multiplication path (x86 with
// PCLMULQDQ and SSE4.1); always false on other architectures.
bool crc32_clmul_supported();

// The carry-less multiplication path. Same contract as crc32_update.
// Precondition: crc32_clmul_supported().
std::uint32_t crc32_clmul(std::uint32_t crc, const void* data, std::size_t size);

// The name of the path crc32_update takes on this CPU ("pclmul" or
// "slicing-by-16"), for benchmark reports.
const char* crc32_method();

}  // namespace velmora
