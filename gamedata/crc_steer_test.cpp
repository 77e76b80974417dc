/*
 * Checks that steering hits the wanted checksum while bytes outside the chosen positions stay as
 * they were, that a text stamp keeps to its range, and that free bits which cannot do the job are
 * refused.
 */
#include "gamedata/crc_steer.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "common/crc32.h"
#include "gamedata/random.h"

namespace velmora::gamedata {
namespace {

std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> b(n);
  Random(seed).fill(b);
  return b;
}

TEST(SteerCrc, FourBytesReachAnyChecksumAnywhere) {
  struct Case {
    std::size_t size;
    std::size_t position;
    std::uint32_t target;
  };
  // For 1000 bytes, positions 0, 500 and 996 cover the first, inner and last four bytes (996 + 4 =
  // 1000).
  const Case cases[] = {{4, 0, 0x00000000}, {4, 0, 0xFFFFFFFF},       {1000, 0, 0x13F406BC},
                        {1000, 500, 0x7F0D6D3C}, {1000, 996, 0xD2B478E2}, {3'000'001, 17, 0x2DFD2D88}};
  for (const auto& c : cases) {
    auto data = noise(c.size, c.size + c.position);
    const auto before = data;
    steer_crc_at(data, c.position, c.target);
    EXPECT_EQ(crc32(data), c.target) << c.size << "@" << c.position;
    for (std::size_t i = 0; i < data.size(); ++i)
      if (i < c.position || i >= c.position + 4) {
        ASSERT_EQ(data[i], before[i]) << "byte " << i << " changed";
      }
  }
}

TEST(SteerCrc, TextStampStaysUpperCase) {
  for (std::uint32_t target : {0x60F624D2u, 0x5AB437EEu, 0u, 0xFFFFFFFFu}) {
    std::string text = "Release notes (ref. AAAAAAAA)\r\nMore text follows here.\r\n";
    std::vector<std::uint8_t> data(text.begin(), text.end());
    // Index 20 is the first of the eight A's. The range 0x40..0x5F fixes the top three bits,
    // leaving 8 * 5 = 40 free bits for a 32-bit register.
    steer_crc_text(data, 20, 8, target);
    EXPECT_EQ(crc32(data), target);
    for (std::size_t i = 20; i < 28; ++i) {
      EXPECT_GE(data[i], 0x40);
      EXPECT_LE(data[i], 0x5F);
    }
    EXPECT_EQ(std::string(data.begin() + 28, data.end()), text.substr(28));
  }
}

TEST(SteerCrc, RefusesFreeBitsThatCannotReachTheTarget) {
  auto data = noise(100, 1);
  const auto before = data;
  // One free byte moves the register within a space of 256 values; find a
  // change outside it.
  std::set<std::uint32_t> reachable;
  for (int v = 0; v < 256; ++v) {
    auto probe = data;
    probe[10] ^= static_cast<std::uint8_t>(v);
    reachable.insert(crc32(probe) ^ crc32(data));
  }
  // The 256 reachable changes form a space of at most 8 dimensions, so they cannot hold all 32
  // single-bit values and the loop ends before the shift reaches 0.
  std::uint32_t change = 1;
  while (reachable.count(change) != 0) change <<= 1;
  const std::vector<FreeByte> one_byte{{10, 0xFF}};
  EXPECT_THROW(steer_crc(data, one_byte, crc32(data) ^ change), std::runtime_error);
  EXPECT_EQ(data, before);

  // Position 100 is one past the end. Four whole bytes would be enough bits, so only their
  // position can cause this refusal.
  const std::vector<FreeByte> outside{{100, 0xFF}, {101, 0xFF}, {102, 0xFF}, {103, 0xFF}};
  EXPECT_THROW(steer_crc(data, outside, 0), std::runtime_error);
}

}  // namespace
}  // namespace velmora::gamedata
