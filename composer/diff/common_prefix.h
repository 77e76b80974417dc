// Length of the common prefix of two byte ranges, eight bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::composer::diff {

// How many bytes a[0..max) and b[0..max) have in common from their start.
inline std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  while (n + 8 <= max) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(x ^ y) : std::countl_zero(x ^ y);
      return n + static_cast<std::size_t>(bits / 8);
    }
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// How many bytes a[-max..0) and b[-max..0) have in common from their end.
inline std::size_t common_suffix(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  while (n < max && a[-1 - static_cast<std::ptrdiff_t>(n)] == b[-1 - static_cast<std::ptrdiff_t>(n)]) ++n;
  return n;
}

}  // namespace velmora::composer::diff
