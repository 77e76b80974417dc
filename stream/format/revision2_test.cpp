// Revision 2 of the compact form: its 64-bit numbers, its names and its
// section headers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream/format/compact_format.h"
#include "stream/format/compact_layout.h"

namespace velmora::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads `bytes` one at a time, then nothing.
struct ByteFeed {
  // Held by reference, not copied, so the vector has to outlive the feed.
  const Bytes& bytes;
  std::size_t pos = 0;
  std::optional<std::uint8_t> operator()() {
    // The end does not move `pos`, so a reader that keeps asking gets nothing each time.
    if (pos == bytes.size()) return std::nullopt;
    return bytes[pos++];
  }
};

// Each byte carries seven bits, lowest group first, and a set top bit says that another byte
// follows. 300 is 2 * 128 + 44: 44 is 0x2C, with the top bit 0xAC, and then comes 0x02. Nine such
// bytes hold 63 bits, which makes the last case the largest number.
TEST(Revision2, NumbersUpTo2To63ComeBackWhole) {
  const std::vector<std::pair<std::uint64_t, Bytes>> cases{
      {0, {0x00}},
      {300, {0xAC, 0x02}},
      {std::uint64_t{1} << 32, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {kMaxNumber64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}};
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(value);
    Bytes out;
    put_varint64(value, out);
    EXPECT_EQ(out, encoded);
    ByteFeed feed{out};
    EXPECT_EQ(read_varint64(feed), value);
    // A reader that stopped early would leave `pos` short of the encoding's length.
    EXPECT_EQ(feed.pos, out.size());
  }
  // Cut off, or running past nine bytes.
  for (const Bytes& bad : {Bytes{}, Bytes{0x80}, Bytes(9, 0xFF), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}}) {
    // The sizes 0, 1, 9 and 10 tell the four inputs apart in a failure.
    SCOPED_TRACE(bad.size());
    ByteFeed feed{bad};
    EXPECT_FALSE(read_varint64(feed));
  }
}

TEST(Revision2, NamesAreUtf8WithinTheSystemsLimits) {
  const std::string component(255, 'a');
  std::string longest;
  while (longest.size() + 256 <= kMaxLongName) longest += component + "/";
  // The loop stops with at most 255 bytes left, so this last component keeps within the component
  // limit and the whole name is exactly kMaxLongName long.
  longest += std::string(kMaxLongName - longest.size(), 'b');
  // The limits count bytes, not characters: 254 letters and a two-byte "é" are 255 characters but
  // 256 bytes, one too many. The name with a NUL is built with its length given, as a plain
  // literal would end at the NUL.
  const std::vector<std::pair<std::string, LongNameFault>> cases{
      {"lib\\cs\\diagnosticMessages.generated.json", LongNameFault::none},
      {"données/été/日本語.txt", LongNameFault::none},
      {"emoji/\xF0\x9F\x98\x80.png", LongNameFault::none},
      {component + "\\" + component, LongNameFault::none},
      {longest, LongNameFault::none},
      {longest + "c", LongNameFault::too_long},
      {component + "a", LongNameFault::component_too_long},
      {"dir/" + std::string(254, 'x') + "\xC3\xA9", LongNameFault::component_too_long},
      {std::string("a\0b", 3), LongNameFault::nul},
      {"latin1-\xE9t\xE9", LongNameFault::not_utf8},
      {"overlong-\xC0\xAF", LongNameFault::not_utf8},
      {"surrogate-\xED\xA0\x80", LongNameFault::not_utf8},
      {"past-max-\xF4\x90\x80\x80", LongNameFault::not_utf8},
      {"cut-\xE6\x97", LongNameFault::not_utf8},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name.substr(0, 60));
    EXPECT_EQ(long_name_fault(name), fault);
  }
}

// A revision 2 data section: its headers carry sizes past 4 GiB, and the
// layout places each section after the one before.
TEST(Revision2, HeadersCarrySizesPast4GiB) {
  SectionHeader big;
  big.plain_size = std::uint64_t{5} << 30;
  big.coded_size = std::uint64_t{5} << 30;
  // The version byte comes first and the headers are appended behind it.
  Bytes data{kCompactVersion2};
  const SectionHeader small{.plain_size = 3, .coded_size = 3, .crc = 0x01020304};
  put_section_header(small, data, kCompactVersion2);
  put_section_header(small, data, kCompactVersion2);
  put_section_header(small, data, kCompactVersion2);
  put_section_header(big, data, kCompactVersion2);
  const std::uint64_t headers = data.size();
  ByteFeed feed{data};
  // Three sections of 3 coded bytes make the 9. The coded bytes are counted in the length but not
  // present in `data`, so sections past 4 GiB take no memory here.
  const CompactLayout layout = parse_compact_layout(feed, headers + 9 + big.coded_size);
  ASSERT_EQ(layout.fault, CompactFault::none) << compact_fault_message(layout);
  EXPECT_EQ(layout.version, kCompactVersion2);
  EXPECT_EQ(layout[Section::literals].header.plain_size, big.plain_size);
  EXPECT_EQ(layout[Section::literals].coded_offset, headers + 9);
  EXPECT_EQ(layout[Section::codes].header.crc, 0x01020304u);

  // The same bytes read as revision 1 run their varints past five bytes.
  data[0] = kCompactVersion;
  ByteFeed as_first{data};
  EXPECT_EQ(parse_compact_layout(as_first, headers + 9 + big.coded_size).fault, CompactFault::malformed_header);
}

}  // namespace
}  // namespace velmora::stream
