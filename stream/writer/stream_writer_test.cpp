#include "stream/writer/stream_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.h"

namespace velmora {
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
  for (std::uint8_t b : {0x06, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00}) whole.push_back(b);
  EXPECT_EQ(w.finish(), whole);
}

struct CountCase {
  std::uint32_t count;
  std::vector<std::uint8_t> commands;
  std::vector<std::uint8_t> data;
};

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
  EXPECT_EQ(w.commands(), (std::vector<std::uint8_t>{0x11, 0x11, 0x10}));

  StreamWriter ins;
  ins.insert(std::vector<std::uint8_t>(67'280, 0x55));  // 65,536 and 1,744
  EXPECT_EQ(ins.commands(), (std::vector<std::uint8_t>{0x0D, 0x0D}));
  EXPECT_EQ(ins.data()[0], (65'536 - 259) >> 8);
  EXPECT_EQ(ins.data()[1], (65'536 - 259) & 0xFF);
  EXPECT_EQ(ins.data().size(), 2 + 65'536 + 2 + 1'744u);
}

TEST(StreamWriter, SeeksTakeOneCommand) {
  StreamWriter w;
  w.seek(65'535);
  w.seek(-65'536);
  w.seek(-2);
  w.seek(0x7FFF'FFFF);
  EXPECT_EQ(w.commands(), (std::vector<std::uint8_t>{0x15, 0x1F, 0x17, 0x1E}));
  EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{0xFE, 0xFC, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_THROW(w.seek(0x8000'0000LL), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
