/*
 * Flips permitted bits of a buffer in place so that its CRC-32 comes out at a given target. Since
 * the CRC register is linear under XOR, free_bits can work out how flipping each permitted bit
 * changes the final register, using powers of a zero-byte step matrix. steer_crc then solves for a
 * set of flips whose effects XOR to the difference between the present checksum and the target.
 * The rest of the data must be final before steering, as a later change would alter the checksum
 * again.
 */
#include "gamedata/crc_steer.h"

#include <array>
#include <stdexcept>

#include "common/crc32.h"

namespace velmora::gamedata {
namespace {

// A linear map on the 32-bit register: column j is the image of bit j.
using Matrix = std::array<std::uint32_t, 32>;

std::uint32_t apply(const Matrix& m, std::uint32_t v) {
  std::uint32_t r = 0;
  for (int j = 0; v != 0; ++j, v >>= 1)
    if (v & 1u) r ^= m[j];
  return r;
}

// The product applies b first, then a.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int j = 0; j < 32; ++j) r[j] = apply(a, b[j]);
  return r;
}

// Feeding one zero byte: r -> table[r & 0xFF] ^ (r >> 8).
Matrix zero_byte_step() {
  const auto& table = crc32_table();
  Matrix m{};
  // Below bit 8 the shift yields 0 and the table gives the column; from bit 8 up the table index
  // is 0 and the bit moves down by 8.
  for (int j = 0; j < 32; ++j) {
    const std::uint32_t r = 1u << j;
    m[j] = table[r & 0xFFu] ^ (r >> 8);
  }
  return m;
}

// The step applied n times, by squaring.
Matrix zero_bytes(std::uint64_t n) {
  Matrix result{};
  for (int j = 0; j < 32; ++j) result[j] = 1u << j;
  Matrix power = zero_byte_step();
  // For n = 5, binary 101, the result gathers the first and fourth powers of the step.
  while (n != 0) {
    if (n & 1u) result = multiply(power, result);
    power = multiply(power, power);
    n >>= 1;
  }
  return result;
}

struct FreeBit {
  std::size_t position;
  std::uint8_t bit;
  std::uint32_t effect;  // change of the final register when this bit flips
};

std::vector<FreeBit> free_bits(std::size_t size, std::span<const FreeByte> free) {
  std::vector<FreeBit> bits;
  for (const auto& f : free) {
    if (f.position >= size) throw std::runtime_error("steer_crc: free byte outside the data");
    // A byte at `position` passes through size - position zero-byte steps.
    const Matrix m = zero_bytes(size - f.position);
    // A data byte is XORed into the register's low byte, so flipping its bit b acts like flipping
    // register bit b before the step.
    for (std::uint8_t b = 0; b < 8; ++b)
      if (f.mask & (1u << b)) bits.push_back({f.position, b, apply(m, 1u << b)});
  }
  // A set of flips is a 64-bit mask with one bit per entry.
  if (bits.size() > 64) throw std::runtime_error("steer_crc: more than 64 free bits");
  return bits;
}

void flip(std::span<std::uint8_t> data, const std::vector<FreeBit>& bits, std::uint64_t chosen) {
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (chosen & (std::uint64_t{1} << i)) data[bits[i].position] ^= static_cast<std::uint8_t>(1u << bits[i].bit);
}

}  // namespace

void steer_crc(std::span<std::uint8_t> data, std::span<const FreeByte> free, std::uint32_t target,
               const std::function<bool(std::uint8_t)>& acceptable) {
  const std::vector<FreeBit> bits = free_bits(data.size(), free);

  // Gaussian elimination: pivot[k] is a register value whose highest set bit
  // is k, reached by flipping the free bits in combo[k].
  std::array<std::uint32_t, 32> pivot{};
  std::array<std::uint64_t, 32> combo{};
  std::vector<std::uint64_t> null_space;  // flips that leave the register unchanged
  for (std::size_t i = 0; i < bits.size(); ++i) {
    std::uint32_t v = bits[i].effect;
    std::uint64_t c = std::uint64_t{1} << i;
    for (int k = 31; k >= 0 && v != 0; --k) {
      if (!(v & (1u << k))) continue;
      if (pivot[k] == 0) {
        pivot[k] = v;
        combo[k] = c;
        v = 0;
        c = 0;
        break;
      }
      v ^= pivot[k];
      c ^= combo[k];
    }
    // A combination still held here has reduced to zero, so its flips cancel out in the register.
    if (c != 0) null_space.push_back(c);
  }

  // Constants in the CRC's start and end values cancel in this XOR, leaving the register change to
  // produce.
  std::uint32_t need = crc32(data) ^ target;
  std::uint64_t chosen = 0;
  for (int k = 31; k >= 0; --k) {
    if (!(need & (1u << k))) continue;
    if (pivot[k] == 0) throw std::runtime_error("steer_crc: the free bits cannot reach the checksum");
    need ^= pivot[k];
    chosen ^= combo[k];
  }

  if (acceptable) {
    // At most 12 spare combinations give up to 4096 candidates; pick 0 tries the plain solution.
    const std::size_t spare = null_space.size() < 12 ? null_space.size() : 12;
    for (std::uint64_t pick = 0; pick < (std::uint64_t{1} << spare); ++pick) {
      std::uint64_t candidate = chosen;
      for (std::size_t j = 0; j < spare; ++j)
        if (pick & (std::uint64_t{1} << j)) candidate ^= null_space[j];
      flip(data, bits, candidate);
      bool ok = true;
      for (const auto& f : free) ok = ok && acceptable(data[f.position]);
      if (ok) return;
      flip(data, bits, candidate);  // undo
    }
  }
  flip(data, bits, chosen);
}

void steer_crc_at(std::span<std::uint8_t> data, std::size_t position, std::uint32_t target) {
  const std::array<FreeByte, 4> free{{{position, 0xFF}, {position + 1, 0xFF}, {position + 2, 0xFF}, {position + 3, 0xFF}}};
  steer_crc(data, free, target);
}

void steer_crc_text(std::span<std::uint8_t> data, std::size_t position, std::size_t count, std::uint32_t target) {
  std::vector<FreeByte> free;
  for (std::size_t i = 0; i < count; ++i) {
    // This forces the byte into 0x40 to 0x5F, so 'a' (0x61) becomes 'A' (0x41); the low five bits
    // stay free, and the filter rejects the six non-letters.
    data[position + i] = static_cast<std::uint8_t>(0x40 | (data[position + i] & 0x1F));
    free.push_back({position + i, 0x1F});
  }
  steer_crc(data, free, target, [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace velmora::gamedata
