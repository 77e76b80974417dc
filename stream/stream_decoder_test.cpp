/*
 * Writes a script with StreamWriter, decodes it and compares commands, operands and literal
 * positions with what was asked for; a second test gives the decoder damaged input and expects
 * StreamError. Both tests use the same script, and the first checks commands by index, so a call
 * added or removed there shifts those indexes.
 */
#include "stream/stream_decoder.h"

#include <gtest/gtest.h>

#include "stream/stream_writer.h"

namespace velmora {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Covers several count forms: copy(2) carries its count in the code, three replaced bytes take the
// short form, and 295 inserted bytes, being 259 or more, take the long one.
StreamWriter small_script() {
  StreamWriter w;
  w.print("demo\n");
  const std::vector<std::string> names{"a.dat", "b.dat"};
  w.findsource("not here", names);
  w.opentarget("a.$$$", 300);
  w.opensource("a.dat");
  w.copy(2);
  w.replace(bytes("xyz"));
  w.seek(-70'000);
  w.insert(std::vector<std::uint8_t>(295, 'i'));
  w.closesource();
  w.closetarget(300, 0xCA6598D0);
  w.movefile("a.$$$", "cfg\\a.dat");
  w.end();
  return w;
}

TEST(StreamDecoder, ReadsBackEveryCommandTheWriterWrote) {
  const StreamWriter w = small_script();
  const DecodedStream s = decode_sections(w.data(), w.commands());
  std::vector<std::string_view> names;
  for (const auto& c : s.commands) names.push_back(command_name(c.code));
  EXPECT_EQ(names, (std::vector<std::string_view>{"print", "findsource", "opentarget", "opensource", "copy2",
                                                  "replaceshort", "backfar", "insertlong", "closesource",
                                                  "closetarget", "movefile", "end"}));
  EXPECT_EQ(s.commands[1].count, 2u);
  EXPECT_EQ(s.commands[1].strings(), (std::vector<std::string>{"not here", "a.dat", "b.dat"}));
  EXPECT_EQ(s.commands[5].count, 3u);
  EXPECT_EQ(s.data[s.commands[5].literal_offset], 'x');
  EXPECT_EQ(seek_distance(s.commands[6]), -70'000);
  EXPECT_EQ(s.commands[7].count, 295u);
  EXPECT_EQ(data_kind(s.commands[7].code), DataKind::insert);
  EXPECT_EQ(s.commands[9].longs(), (std::vector<std::uint32_t>{300, 0xCA6598D0}));
  EXPECT_EQ(s.commands[10].strings()[1], "cfg\\a.dat");
  // Equality means the operands and literals were consumed to the last byte.
  EXPECT_EQ(s.data_read, s.data.size());
}

TEST(StreamDecoder, RefusesStreamsThatCannotBeRead) {
  const StreamWriter w = small_script();
  std::vector<std::uint8_t> program{'M', 'Z'};
  const auto stream = w.finish();
  program.insert(program.end(), stream.begin(), stream.end());
  EXPECT_EQ(decode_program(program).image_size, 2u);

  // The end command has no operands, so the byte cut off is the last one of movefile's second
  // name.
  const std::vector<std::uint8_t> data(w.data().begin(), w.data().end() - 1);
  EXPECT_THROW(decode_sections(data, w.commands()), StreamError);  // movefile runs past the data
  const std::vector<std::uint8_t> unknown{0x20};
  EXPECT_THROW(decode_sections({}, unknown), StreamError);
  // 0x05 is closesource, which takes no operands; the commands simply run out before an end.
  const std::vector<std::uint8_t> endless{0x05};
  EXPECT_THROW(decode_sections({}, endless), StreamError);
  // As a trailer this says 1 command byte and 9 data bytes, with nothing in front of it.
  EXPECT_THROW(decode_program(std::vector<std::uint8_t>{1, 0, 0, 0, 9, 0, 0, 0}), StreamError);  // lengths past the file
  EXPECT_THROW(decode_program(std::vector<std::uint8_t>{0, 0, 0}), StreamError);                 // no trailer
}

}  // namespace
}  // namespace velmora
