#include "common/crc32.h"

#include <cstring>

namespace velmora {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

// Slicing-by-8 tables: kTables[k][i] is the register contribution of byte i
// followed by k zero bytes.
struct SliceTables {
  std::uint32_t t[8][256];
};

constexpr SliceTables make_tables() {
  SliceTables s{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    s.t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFFu];
  return s;
}

constexpr SliceTables kTables = make_tables();

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = kTables.t[0][i];
  return t;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

static_assert(kTable[1] == 0x77073096u);
static_assert(kTable[128] == 0xEDB88320u);
static_assert(kTable[255] == 0x2D02EF8Du);

}  // namespace

const std::array<std::uint32_t, 256>& crc32_table() { return kTable; }

std::uint32_t crc32_bytewise(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) crc = kTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;  // little-endian hosts only, as the project targets
    crc = kTables.t[7][lo & 0xFF] ^ kTables.t[6][(lo >> 8) & 0xFF] ^ kTables.t[5][(lo >> 16) & 0xFF] ^
          kTables.t[4][lo >> 24] ^ kTables.t[3][hi & 0xFF] ^ kTables.t[2][(hi >> 8) & 0xFF] ^
          kTables.t[1][(hi >> 16) & 0xFF] ^ kTables.t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  return crc32_bytewise(crc, p, size);
}

}  // namespace velmora
