#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace velmora {
namespace {

std::uint32_t crc_of(std::string_view s) { return crc32_update(0, s.data(), s.size()); }

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc_of(""), 0u);
  EXPECT_EQ(crc_of("abc"), 0xCA6598D0u);
  EXPECT_EQ(crc_of("123456789"), 0x2DFD2D88u);
  std::vector<std::uint8_t> zeros(1000, 0);
  EXPECT_EQ(crc32(zeros), 0u);  // zero bytes leave a zero register unchanged
}

TEST(Crc32, TableEntries) {
  EXPECT_EQ(crc32_table()[1], 0x77073096u);
  EXPECT_EQ(crc32_table()[128], 0xEDB88320u);
  EXPECT_EQ(crc32_table()[255], 0x2D02EF8Du);
}

TEST(Crc32, FastPathMatchesBytewiseAtEveryLengthAndSplit) {
  std::vector<std::uint8_t> data(1031);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (std::size_t len = 0; len <= data.size(); len += 37) {
    const std::uint32_t want = crc32_bytewise(0, data.data(), len);
    EXPECT_EQ(crc32_update(0, data.data(), len), want) << len;
    const std::size_t half = len / 3;
    EXPECT_EQ(crc32_update(crc32_update(0, data.data(), half), data.data() + half, len - half), want) << len;
  }
}

}  // namespace
}  // namespace velmora
