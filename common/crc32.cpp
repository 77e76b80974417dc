#include "common/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#define VELMORA_CRC32_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define VELMORA_CRC32_X86 0
#endif

namespace velmora {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;
constexpr int kSlices = 16;

// The register after feeding `byte` into a zero register.
constexpr std::uint32_t byte_register(std::uint32_t byte) {
  std::uint32_t c = byte;
  for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
  return c;
}

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) t[i] = byte_register(i);
  return t;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

// Slicing tables: t[k][i] is the register contribution of byte i followed by
// k zero bytes, so sixteen bytes fold into the register with sixteen lookups.
struct SliceTables {
  std::uint32_t t[kSlices][256];
};

// Built at run time, not at compile time: as constants their seventeen
// kilobytes would sit in the file of every patch program. Zero until filled,
// the tables take no room in the file either. t[0] is kTable.
void fill_slice_tables(SliceTables& s) {
  for (std::uint32_t i = 0; i < 256; ++i) s.t[0][i] = byte_register(i);
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < kSlices; ++k) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFFu];
}

const SliceTables& slice_tables() {
  static SliceTables tables;
  [[maybe_unused]] static const bool filled = (fill_slice_tables(tables), true);
  return tables;
}

// Little-endian load whatever the host's byte order; compilers make it one
// unaligned load on little-endian hosts.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Four bytes of one word through the slicing tables `s`; `k` is the table of
// the word's first byte.
inline std::uint32_t slice_word(const SliceTables& s, std::uint32_t w, int k) {
  return s.t[k][w & 0xFFu] ^ s.t[k - 1][(w >> 8) & 0xFFu] ^ s.t[k - 2][(w >> 16) & 0xFFu] ^ s.t[k - 3][w >> 24];
}

#if VELMORA_CRC32_X86

// Folding constants for the reflected polynomial (x^n mod P, bit-reflected,
// as in Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"):
// k1/k2 fold 512 bits ahead, k3/k4 fold 128 bits ahead, k5 folds 64 bits to
// 32, and the last pair is P' and mu for the Barrett reduction.
constexpr std::uint64_t kK1 = 0x0154442bd4, kK2 = 0x01c6e41596;
constexpr std::uint64_t kK3 = 0x01751997d0, kK4 = 0x00ccaa009e;
constexpr std::uint64_t kK5 = 0x0163cd6124;
constexpr std::uint64_t kPolyP = 0x01db710641, kPolyMu = 0x01f7011641;

constexpr std::size_t kFoldBlock = 64;  // four 128-bit lanes

__attribute__((target("pclmul,sse4.1"))) inline __m128i pair(std::uint64_t low, std::uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// One lane moved 128*n bits ahead (by the constant pair k) and merged with
// the data that stands there.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register after `size` bytes; size is a multiple of 16, at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_blocks(std::uint32_t crc, const std::uint8_t* p,
                                                                     std::size_t size) {
  __m128i x1 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load128(p + 16);
  __m128i x3 = load128(p + 32);
  __m128i x4 = load128(p + 48);
  p += kFoldBlock;
  size -= kFoldBlock;

  const __m128i k12 = pair(kK1, kK2);
  while (size >= kFoldBlock) {
    x1 = fold(x1, k12, load128(p));
    x2 = fold(x2, k12, load128(p + 16));
    x3 = fold(x3, k12, load128(p + 32));
    x4 = fold(x4, k12, load128(p + 48));
    p += kFoldBlock;
    size -= kFoldBlock;
  }

  // Four lanes into one, then the remaining 16-byte blocks.
  const __m128i k34 = pair(kK3, kK4);
  x1 = fold(x1, k34, x2);
  x1 = fold(x1, k34, x3);
  x1 = fold(x1, k34, x4);
  for (; size >= 16; p += 16, size -= 16) x1 = fold(x1, k34, load128(p));

  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2r = _mm_clmulepi64_si128(x1, k34, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_clmulepi64_si128(x1, pair(kK5, 0), 0x00);
  x1 = _mm_xor_si128(x1, x2r);

  // Barrett reduction to 32 bits.
  const __m128i poly = pair(kPolyP, kPolyMu);
  x2r = _mm_and_si128(x1, mask32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x10);
  x2r = _mm_and_si128(x2r, mask32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Asked of the CPU directly: the compiler's feature query would bring its
// whole CPU model table into the program.
bool detect_clmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

#endif

}  // namespace

const std::array<std::uint32_t, 256>& crc32_table() { return kTable; }

std::uint32_t crc32_bytewise(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const auto& table = slice_tables().t[0];  // kTable's entries, built at run time
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc32_slicing(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const SliceTables& s = slice_tables();
  for (; size >= kSlices; p += kSlices, size -= kSlices) {
    crc = slice_word(s, load_le32(p) ^ crc, 15) ^ slice_word(s, load_le32(p + 4), 11) ^
          slice_word(s, load_le32(p + 8), 7) ^ slice_word(s, load_le32(p + 12), 3);
  }
  return crc32_bytewise(crc, p, size);
}

bool crc32_clmul_supported() {
#if VELMORA_CRC32_X86
  static const bool supported = detect_clmul();
  return supported;
#else
  return false;
#endif
}

std::uint32_t crc32_clmul(std::uint32_t crc, const void* data, std::size_t size) {
#if VELMORA_CRC32_X86
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (size >= kFoldBlock) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = fold_blocks(crc, p, folded);
    p += folded;
    size -= folded;
  }
  return crc32_slicing(crc, p, size);
#else
  return crc32_slicing(crc, data, size);
#endif
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  return crc32_clmul_supported() ? crc32_clmul(crc, data, size) : crc32_slicing(crc, data, size);
}

const char* crc32_method() { return crc32_clmul_supported() ? "pclmul" : "slicing-by-16"; }

}  // namespace velmora
