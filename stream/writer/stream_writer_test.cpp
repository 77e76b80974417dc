/*
 * Compares the writer's sections with byte sequences written out by hand, so a change in a code, a
 * count form, a byte order or a splitting point fails here. The tests go from a whole revision 1
 * stream through single count forms, split runs and seeks to the sections of revision 2. Since the
 * expected bytes don't come from a decoder, they would also catch a change made to writer and
 * reader alike.
 */
#include "stream/writer/stream_writer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "stream/format/compact_format.h"

namespace velmora::stream {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StreamWriter, DemoStreamByteForByte) {
  StreamWriter w;
  w.print("demo\n");
  w.opentarget("new.$$$", 3);
  w.insert(bytes_of("abc"));
  w.closetarget(3, crc32(bytes_of("abc")));
  w.movefile("new.$$$", "new.txt");
  w.end();

  const std::vector<std::uint8_t> commands{0x01, 0x02, 0x0C, 0x03, 0x06, 0x00};
  const std::vector<std::uint8_t> data{
      0x64, 0x65, 0x6D, 0x6F, 0x0A, 0x00,                                      // print "demo\n"
      0x6E, 0x65, 0x77, 0x2E, 0x24, 0x24, 0x24, 0x00, 0x03, 0x00, 0x00, 0x00,  // opentarget new.$$$, 3
      0x00, 0x61, 0x62, 0x63,                                                  // insertshort 3, abc
      0x03, 0x00, 0x00, 0x00, 0xD0, 0x98, 0x65, 0xCA,                          // closetarget 3, 0xCA6598D0
      0x6E, 0x65, 0x77, 0x2E, 0x24, 0x24, 0x24, 0x00,                          // movefile new.$$$
      0x6E, 0x65, 0x77, 0x2E, 0x74, 0x78, 0x74, 0x00};                         //          new.txt
  EXPECT_EQ(w.commands(), commands);
  EXPECT_EQ(w.data(), data);

  std::vector<std::uint8_t> whole = data;
  whole.insert(whole.end(), commands.begin(), commands.end());
  // The trailer holds two little-endian lengths: 6 command bytes, then 0x2E = 46 data bytes (6 +
  // 12 + 4 + 8 + 16 for the five commands that have operands).
  for (std::uint8_t b : {0x06, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00}) whole.push_back(b);
  EXPECT_EQ(w.finish(), whole);
}

struct CountCase {
  std::uint32_t count;
  std::vector<std::uint8_t> commands;
  std::vector<std::uint8_t> data;
};

// The cases sit at the edges of the forms. Counts 1 and 2 are part of the code, 3 to 258 take one
// byte holding count - 3, and 259 to 65,794 take two big-endian bytes holding count - 259, so 517
// gives 258, or 01 02.
TEST(StreamWriter, CountForms) {
  const std::vector<CountCase> cases{
      {1, {0x0E}, {}},
      {2, {0x0F}, {}},
      {3, {0x10}, {0x00}},
      {258, {0x10}, {0xFF}},
      {259, {0x11}, {0x00, 0x00}},
      {517, {0x11}, {0x01, 0x02}},
      {65'794, {0x11}, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    StreamWriter w;
    w.counted(stream::Edit::copy, c.count);
    EXPECT_EQ(w.commands(), c.commands) << c.count;
    EXPECT_EQ(w.data(), c.data) << c.count;
  }
}

TEST(StreamWriter, SplitsLongRuns) {
  StreamWriter w;
  w.copy(65'535 * 2 + 7);  // two full pieces and the remainder
  // 131,077 bytes become 65,535, 65,535 and 7. The two full pieces need the long form, while the
  // remainder of 7 fits the short one.
  EXPECT_EQ(w.commands(), (std::vector<std::uint8_t>{0x11, 0x11, 0x10}));

  StreamWriter ins;
  ins.insert(std::vector<std::uint8_t>(67'280, 0x55));  // 65,536 and 1,744
  EXPECT_EQ(ins.commands(), (std::vector<std::uint8_t>{0x0D, 0x0D}));
  EXPECT_EQ(ins.data()[0], (65'536 - 259) >> 8);
  EXPECT_EQ(ins.data()[1], (65'536 - 259) & 0xFF);
  // Each piece adds a two-byte count in front of its own literals.
  EXPECT_EQ(ins.data().size(), 2 + 65'536 + 2 + 1'744u);
}

TEST(StreamWriter, SeeksTakeOneCommand) {
  StreamWriter w;
  w.seek(65'535);
  w.seek(-65'536);
  w.seek(-2);
  w.seek(0x7FFF'FFFF);
  // 65,535 is the longest counted seek and 65,536 the shortest far one. The step of -2 has its
  // count in the code and so adds nothing to the data.
  EXPECT_EQ(w.commands(), (std::vector<std::uint8_t>{0x15, 0x1F, 0x17, 0x1E}));
  EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{0xFE, 0xFC, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
  // 2^31 is the first distance refused; the largest one accepted, 2^31 - 1, was written above.
  EXPECT_THROW(w.seek(0x8000'0000LL), std::invalid_argument);
}

// Takes ints so that hex bytes and character literals can stand in one list.
void append(std::vector<std::uint8_t>& out, std::initializer_list<int> bytes) {
  for (const int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

// Revision 2 byte for byte: names with their length in front, numbers as
// varints past 2^32, one command per run, and its own two commands.
TEST(StreamWriter, Revision2SectionsByteForByte) {
  StreamWriter w(StreamWriter::Encoding::compact2);
  const std::string name = "lib/cs/diagnosticMessages.generated.json";
  // 5 * 2^30 needs more than 32 bits. As a varint it is four empty groups of seven bits and then 5
  // * 2^30 / 2^28 = 20, the 0x14 expected below.
  const std::uint64_t big = std::uint64_t{5} << 30;
  w.checksource(name, big, 0x11223344, 300, 0x55667788);
  w.opentarget("t.$$$", 70'000);
  w.setmode(stream::kModeExecutable);
  w.opensource(name);
  // 69,997 is above revision 1's piece of 65,535, yet a single copy code is expected.
  w.copy(70'000 - 3);
  // The distance is far past revision 1's limit, but here it still takes one backfar.
  w.seek(-(std::int64_t{3} << 32));
  w.insert(bytes_of("abc"));
  w.closesource();
  w.closetarget(70'000, 0xCA6598D0);
  w.removefile("old.txt");
  w.end();

  const std::vector<std::uint8_t> codes{0x09, 0x02, stream::kSetMode, 0x04, 0x11, 0x1F, 0x0D, 0x05, 0x03,
                                        stream::kRemoveFile, 0x00};
  EXPECT_EQ(w.commands(), codes);
  // The name has 40 characters; a length below 128 is a varint of one byte, so a plain cast gives
  // the expected value.
  std::vector<std::uint8_t> operands{static_cast<std::uint8_t>(name.size())};
  operands.insert(operands.end(), name.begin(), name.end());
  append(operands, {0x80, 0x80, 0x80, 0x80, 0x14,  // 5 GiB
                    0x44, 0x33, 0x22, 0x11,        // its checksum
                    0xAC, 0x02,                    // 300
                    0x88, 0x77, 0x66, 0x55});      // its checksum
  append(operands, {0x05, 't', '.', '$', '$', '$', 0xF0, 0xA2, 0x04,  // opentarget t.$$$, 70,000
                    0x01});                                           // setmode executable
  operands.push_back(static_cast<std::uint8_t>(name.size()));
  operands.insert(operands.end(), name.begin(), name.end());
  append(operands, {0xED, 0xA2, 0x04,                          // copylong 69,997
                    0x80, 0x80, 0x80, 0x80, 0x30,              // backfar 3 * 2^32
                    0x03,                                      // insertlong 3
                    0xF0, 0xA2, 0x04, 0xD0, 0x98, 0x65, 0xCA,  // closetarget
                    0x07, 'o', 'l', 'd', '.', 't', 'x', 't'});  // removefile
  EXPECT_EQ(w.operands(), operands);
  EXPECT_EQ(w.literals(), bytes_of("abc"));
  EXPECT_TRUE(w.data().empty());
  EXPECT_THROW(w.finish(), std::logic_error);

  // The default encoding is revision 1, which has no removefile and whose sizes end at 2^32 - 1.
  StreamWriter first;
  EXPECT_THROW(first.removefile("old.txt"), std::logic_error);
  EXPECT_THROW(first.opentarget("big.$$$", std::uint64_t{1} << 32), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::stream
