/*
 * Checks the decoder by round trip: StreamWriter builds a script, the decoder reads it back, and
 * the commands, operands and bytes are compared. The same small_script goes through the written,
 * compact and long forms, so their results can be held against each other. Damaged copies of such
 * streams must then end in StreamError.
 */
#include "stream/reader/stream_decoder.h"

#include <gtest/gtest.h>

#include "stream/format/compact_format.h"
#include "stream/writer/stream_writer.h"

namespace velmora::stream {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The sizes agree with each other: 2 copied, 3 replaced and 295 inserted bytes make the 300 given
// to opentarget and closetarget. Keep that sum when changing a step.
StreamWriter small_script() {
  StreamWriter w;
  w.print("demo\n");
  const std::vector<std::string> names{"a.dat", "b.dat"};
  w.findsource("not here", names);
  w.opentarget("a.$$$", 300);
  w.opensource("a.dat");
  w.copy(2);
  w.replace(bytes("xyz"));
  // Too far for a 16-bit count, whose limit is 65535, so the writer has to use the far form.
  w.seek(-70'000);
  // Above 255, so the count doesn't fit one byte and the long form is expected.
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
  // The names also pin down the form chosen for each count: 2 sits in the copy code itself, 3
  // takes the short form and 295 the long one.
  EXPECT_EQ(names, (std::vector<std::string_view>{"print", "findsource", "opentarget", "opensource", "copy2",
                                                  "replaceshort", "backfar", "insertlong", "closesource",
                                                  "closetarget", "movefile", "end"}));
  // The count covers the file names alone; the message in front of them makes strings() one
  // longer.
  EXPECT_EQ(s.commands[1].count, 2u);
  EXPECT_EQ(s.commands[1].strings(), (std::vector<std::string>{"not here", "a.dat", "b.dat"}));
  EXPECT_EQ(s.commands[5].count, 3u);
  // Shows that the offset points behind the count, at the first literal.
  EXPECT_EQ(s.data[s.commands[5].literal_offset], 'x');
  EXPECT_EQ(seek_distance(s.commands[6]), -70'000);
  EXPECT_EQ(s.commands[7].count, 295u);
  EXPECT_EQ(data_kind(s.commands[7].code), DataKind::insert);
  EXPECT_EQ(s.commands[9].longs(), (std::vector<std::uint64_t>{300, 0xCA6598D0}));
  EXPECT_EQ(s.commands[10].strings()[1], "cfg\\a.dat");
  // Every data byte belongs to some command, so an operand read too short or too long would show
  // up here.
  EXPECT_EQ(s.data_read, s.data.size());
}

TEST(StreamDecoder, RefusesStreamsThatCannotBeRead) {
  const StreamWriter w = small_script();
  // Two bytes in front of the stream stand for the program image, and image_size must come out as
  // 2.
  std::vector<std::uint8_t> program{'M', 'Z'};
  const auto stream = w.finish();
  program.insert(program.end(), stream.begin(), stream.end());
  EXPECT_EQ(decode_program(program).image_size, 2u);

  // The dropped byte is the zero that ends movefile's second name, so the search for it reaches
  // the end of the data.
  const std::vector<std::uint8_t> data(w.data().begin(), w.data().end() - 1);
  EXPECT_THROW(decode_sections(data, w.commands()), StreamError);  // movefile runs past the data
  // The code is refused before operands are read, which is why empty data is enough.
  const std::vector<std::uint8_t> unknown{0x20};
  EXPECT_THROW(decode_sections({}, unknown), StreamError);
  const std::vector<std::uint8_t> endless{0x05};
  EXPECT_THROW(decode_sections({}, endless), StreamError);
  // These bytes are all trailer, so the body is empty and no length above zero can fit.
  EXPECT_THROW(decode_program(std::vector<std::uint8_t>{1, 0, 0, 0, 9, 0, 0, 0}), StreamError);  // lengths past the file
  EXPECT_THROW(decode_program(std::vector<std::uint8_t>{0, 0, 0}), StreamError);                 // no trailer
}

// A compact program reads as its written twin: the same commands, each
// insert's or add's bytes behind its operands, the sections' sizes beside.
TEST(StreamDecoder, ReadsACompactProgramAsItsWrittenTwin) {
  const StreamWriter w = small_script();
  StreamWriter with_add;
  with_add.opentarget("a.$$$", 4);
  with_add.opensource("a.dat");
  with_add.add(std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0xFF});
  with_add.closesource();
  with_add.closetarget(4, 0);
  with_add.movefile("a.$$$", "a.dat");
  with_add.end();
  const DecodedStream written = decode_sections(w.data(), w.commands());
  const DecodedStream twin = decode_program(w.finish_compact());
  ASSERT_TRUE(twin.compact.has_value());
  EXPECT_EQ((*twin.compact)[1].plain, w.operands().size());
  ASSERT_EQ(twin.commands.size(), written.commands.size());
  for (std::size_t k = 0; k < twin.commands.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(twin.commands[k].code, written.commands[k].code);
    EXPECT_EQ(twin.commands[k].count, written.commands[k].count);
    EXPECT_EQ(twin.commands[k].strings(), written.commands[k].strings());
    EXPECT_EQ(twin.commands[k].longs(), written.commands[k].longs());
  }
  // Covers the offsets too: operands and literals must be woven together in exactly the written
  // order.
  EXPECT_EQ(twin.data, written.data);  // without adds, the twin is the written data section itself

  const DecodedStream s = decode_program(with_add.finish_compact());
  EXPECT_EQ(data_kind(s.commands[2].code), DataKind::add);
  // The last of the four differences lies behind two zeros, so it is found at +3 only if the run
  // was expanded to its full length.
  EXPECT_EQ(s.data[s.commands[2].literal_offset + 3], 0xFF);

  // Sections that hold more or fewer bytes than their commands read.
  const auto& c = with_add;
  // Each case changes one section and leaves the others as written, so the throw can only come
  // from that change.
  std::vector<std::uint8_t> longer(c.differences());
  longer.push_back(0);
  const std::vector<std::uint8_t> shorter(c.differences().begin(), c.differences().end() - 1);
  std::vector<std::uint8_t> more_operands(c.operands());
  more_operands.push_back(0);
  EXPECT_THROW(decode_compact_sections(c.commands(), c.operands(), longer, c.literals()), StreamError);
  EXPECT_THROW(decode_compact_sections(c.commands(), c.operands(), shorter, c.literals()), StreamError);
  EXPECT_THROW(decode_compact_sections(c.commands(), more_operands, c.differences(), c.literals()), StreamError);
  const std::vector<std::uint8_t> unknown{0x24};
  EXPECT_THROW(decode_compact_sections(unknown, {}, {}, {}), StreamError);
}

// A compact stream's long form (its data length behind the mark, for a data
// section of 4 GiB or more) decodes as its short twin; lengths that don't
// fit the file are refused.
TEST(StreamDecoder, ReadsTheLongFormOfACompactStream) {
  const std::vector<std::uint8_t> image{1, 2, 3};
  std::vector<std::uint8_t> program = image;
  const auto short_form = small_script().finish_compact();
  // Keeps the data and the one-byte mark but drops the short trailer; the length and a new trailer
  // follow.
  program.insert(program.end(), short_form.begin(), short_form.end() - 8);
  // What remains of the short form without its mark and its trailer. It is written low byte first.
  const std::uint64_t data_length = short_form.size() - 1 - 8;
  for (int k = 0; k < 8; ++k) program.push_back(static_cast<std::uint8_t>(data_length >> (8 * k)));
  const auto trailer = stream::trailer_bytes({stream::kLongCommandSectionSize, stream::kLongDataLength});
  program.insert(program.end(), trailer.begin(), trailer.end());

  const DecodedStream twin = decode_program(short_form);
  const DecodedStream s = decode_program(program);
  EXPECT_EQ(s.image_size, image.size());
  ASSERT_TRUE(s.compact.has_value());
  EXPECT_EQ(s.data, twin.data);
  EXPECT_EQ(s.command_section, twin.command_section);

  std::vector<std::uint8_t> too_long = program;
  // The length sits one byte behind the data, after the mark. Adding 4 asks for one byte more than
  // the 3 image bytes in front could supply; 3 would still fit the file.
  too_long[image.size() + data_length + 1] += 4;  // the length's low byte: past the file's start
  EXPECT_THROW(decode_program(too_long), StreamError);
}

}  // namespace
}  // namespace velmora::stream
