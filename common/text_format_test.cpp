/*
 * Checks the number and quoting helpers at their edges: zero, the largest value, padding, and
 * bytes that need escaping.
 */
#include "common/text_format.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TextFormat, HexAndQuotedTextsStayOnOneReadableLine) {
  EXPECT_EQ(hex32(0xCA6598D0), "0xCA6598D0");
  EXPECT_EQ(hex32(7), "0x00000007");
  EXPECT_EQ(hex_digits(0xAB, 2), "AB");
  EXPECT_EQ(hex_digits(0x12345, 2), "12345");  // never cut short
  EXPECT_EQ(hex_digits(0, 0), "0");
  EXPECT_EQ(decimal(0), "0");
  EXPECT_EQ(decimal(UINT64_MAX), "18446744073709551615");
  // The last case states its length, since a view of the literal alone would end at the embedded
  // zero byte.
  const std::pair<std::string_view, std::string_view> cases[]{
      {"game.dat", "\"game.dat\""},
      {"creating cfg\\new.txt ... ", "\"creating cfg\\\\new.txt ... \""},
      {"demo\n\r", "\"demo\\n\\r\""},
      {std::string_view("a\0\"\x7F", 4), "\"a\\x00\\\"\\x7F\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quoted(text), want);
}

}  // namespace
}  // namespace velmora
