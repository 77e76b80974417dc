/*
 * Checks that the checksum paths give the same register. Known values pin the result down from
 * outside; after that the bytewise path serves as the reference for the others, over short
 * lengths, alignments, splits and one large buffer. The comparing tests loop over methods(), so a
 * path the CPU lacks is left out, and SCOPED_TRACE puts the path's name in a failure.
 */
#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using CrcFunction = std::uint32_t (*)(std::uint32_t, const void*, std::size_t);

struct Method {
  const char* name;
  CrcFunction update;
};

// Every path this CPU can run; crc32_update is whichever of them it picked.
std::vector<Method> methods() {
  std::vector<Method> m{{"update", crc32_update}, {"slicing", crc32_slicing}, {"bytewise", crc32_bytewise}};
  // crc32_clmul may only be called where the CPU supports it; elsewhere its instructions would be
  // illegal.
  if (crc32_clmul_supported()) m.push_back({"clmul", crc32_clmul});
  return m;
}

std::vector<std::uint8_t> pseudo_random(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> data(n);
  // Takes bits 16 to 23 of the generator's state, as the low bits of such a generator repeat after
  // short periods. The same seed gives the same bytes, so a failure can be repeated.
  for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  return data;
}

TEST(Crc32, KnownValuesOnEveryPath) {
  // Values from zlib as ~crc32(0xFFFFFFFF, data): the same register, started
  // at 0 and not inverted.
  std::vector<std::uint8_t> pattern(100'003);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>((i * i + 7 * i) % 251);
  const std::vector<std::uint8_t> zeros(1000, 0);
  const std::vector<std::uint8_t> ones(4096, 0xFF);
  const std::string_view check = "123456789";
  const std::string_view abc = "abc";

  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.update(0, nullptr, 0), 0u);
    EXPECT_EQ(m.update(0x12345678u, nullptr, 0), 0x12345678u);  // no bytes leave the register alone
    EXPECT_EQ(m.update(0, abc.data(), abc.size()), 0xCA6598D0u);
    EXPECT_EQ(m.update(0, check.data(), check.size()), 0x2DFD2D88u);
    EXPECT_EQ(m.update(0, zeros.data(), zeros.size()), 0u);  // zero bytes keep a zero register
    EXPECT_EQ(m.update(0, ones.data(), ones.size()), 0x3648671Bu);
    EXPECT_EQ(m.update(0, pattern.data(), pattern.size()), 0x330CE528u);
  }
}

TEST(Crc32, TableEntries) {
  EXPECT_EQ(crc32_table()[0], 0u);
  EXPECT_EQ(crc32_table()[1], 0x77073096u);
  // 0x80 is shifted right seven times to 1; the eighth step shifts that out and leaves the
  // polynomial alone.
  EXPECT_EQ(crc32_table()[128], 0xEDB88320u);
  EXPECT_EQ(crc32_table()[255], 0x2D02EF8Du);
}

// The fast paths handle a head, a folded or sliced middle and a tail; every
// length up to several fold blocks at every alignment reaches each border.
TEST(Crc32, FastPathsMatchBytewiseAtEveryLengthAndAlignment) {
  constexpr std::size_t kMaxLength = 320;
  constexpr std::size_t kAlignments = 64;
  // The extra 64 bytes keep the furthest read, offset 63 plus 320 bytes, inside the buffer.
  const auto data = pseudo_random(kMaxLength + kAlignments, 12345);
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    for (std::size_t offset = 0; offset < kAlignments; ++offset) {
      for (std::size_t len = 0; len <= kMaxLength; ++len) {
        const std::uint8_t* p = data.data() + offset;
        // Length 0 starts from a zero register, the other lengths from nonzero ones, so how each
        // path mixes in the incoming register is tested too.
        const std::uint32_t seed = static_cast<std::uint32_t>(len * 0x9E3779B9u);  // a running register
        ASSERT_EQ(m.update(seed, p, len), crc32_bytewise(seed, p, len)) << "offset " << offset << " length " << len;
      }
    }
  }
}

TEST(Crc32, FastPathsContinueAcrossEverySplit) {
  constexpr std::size_t kMaxLength = 300;
  const auto data = pseudo_random(kMaxLength, 777);
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    for (std::size_t len = 0; len <= kMaxLength; ++len) {
      const std::uint32_t want = crc32_bytewise(0, data.data(), len);
      for (std::size_t split = 0; split <= len; ++split) {
        // The register after the head is passed in as the start for the rest; splits at 0 and len
        // make one of the calls empty.
        const std::uint32_t head = m.update(0, data.data(), split);
        ASSERT_EQ(m.update(head, data.data() + split, len - split), want) << "length " << len << " split " << split;
      }
    }
  }
}

TEST(Crc32, LargeBufferInUnevenPieces) {
  const auto data = pseudo_random((1u << 20) + 13, 4242);
  const std::uint32_t want = crc32_bytewise(0, data.data(), data.size());
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.update(0, data.data(), data.size()), want);
    std::uint32_t crc = 0;
    std::size_t pos = 0;
    // Piece sizes run 1, 8, 57, 400, 2801 and so on; the remainder plus 1 stays between 1 and
    // 65521, so each round advances.
    for (std::size_t piece = 1; pos < data.size(); piece = piece * 7 % 65'521 + 1) {
      const std::size_t n = std::min(piece, data.size() - pos);
      crc = m.update(crc, data.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(crc, want);
  }
}

TEST(Crc32, MethodNameMatchesTheChosenPath) {
  EXPECT_EQ(std::string(crc32_method()), crc32_clmul_supported() ? "pclmul" : "slicing-by-16");
}

}  // namespace
}  // namespace velmora
