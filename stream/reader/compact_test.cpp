/*
 * Exercises the compact form from both ends: scripts go through StreamWriter, and the results are
 * read back section by section or as a whole program. Helpers build repeatable inputs, and
 * compact_script supplies the stream that both the round-trip test and the damage test start from.
 * The damage test changes copies of good bytes and expects a StreamError, with the exact message
 * where the layout is at fault. The varint and zero-run codings are also tested alone, against
 * bytes written out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "stream/reader/compact_decoder.h"
#include "stream/writer/compact_encoder.h"
#include "stream/reader/stream_decoder.h"
#include "stream/writer/stream_writer.h"

namespace velmora::stream {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The standard fixes mt19937's output for a given seed, so a second call with the same arguments
// gives the same bytes. Tests rely on this to compare decoded data with a fresh copy.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The data section of a compact stream made by finish_compact.
std::vector<std::uint8_t> data_section_of(const std::vector<std::uint8_t>& stream) {
  // The stream is the data section, one command byte and the trailer, in that order. The mark
  // therefore sits at index data_length, and the three sizes must add up to the whole stream.
  const auto trailer = stream::read_trailer(std::span(stream).last<stream::kTrailerSize>());
  EXPECT_EQ(trailer.command_length, 1u);
  EXPECT_EQ(stream[trailer.data_length], stream::kCompactMark);
  EXPECT_EQ(stream.size(), trailer.data_length + 1 + stream::kTrailerSize);
  return {stream.begin(), stream.begin() + trailer.data_length};
}

// Differences as an update of a program gives them: a changed byte now and
// then between runs of zeros.
std::vector<std::uint8_t> sparse(std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  // The value is 1, 2 or 3 and so never adds a zero of its own: k = 0, 8, 16 give 1, 3, 2. When n
  // is a multiple of 8, the result is n / 8 groups of one changed byte and seven zeros.
  for (std::size_t k = 0; k < n; k += 8) out[k] = static_cast<std::uint8_t>(1 + k % 3);
  return out;
}

// The pieces add up to the declared target size: 70,000 + 3 + 2 + 295 = 70,300. The seek takes
// back the 70,000 bytes the first add moved over, so the second add starts at the source's
// beginning again. The expected codes and sizes in the first test follow from this script, so a
// change here must be carried over there.
StreamWriter compact_script() {
  StreamWriter w;
  w.print("demo\n");
  w.opentarget("a.$$$", 70'300);
  w.opensource("a.dat");
  w.add(sparse(70'000));  // two pieces
  w.replace(bytes("xyz"));
  w.seek(-70'000);
  w.add(bytes("\x01\x02"));
  w.insert(noise(295, 1));
  w.closesource();
  w.closetarget(70'300, 0xCA6598D0);
  w.movefile("a.$$$", "a.dat");
  w.end();
  return w;
}

TEST(CompactStream, WriterKeepsTheFourSectionsAndTheyComeBackWhole) {
  const StreamWriter w = compact_script();
  EXPECT_TRUE(w.needs_compact());
  // An add makes the compact form necessary, so the plain finish must refuse this script rather
  // than write it.
  EXPECT_THROW(w.finish(), std::logic_error);
  // Twelve calls give thirteen codes, because the 70,000-byte add is split after 65,535 bytes and
  // so appears as two 0x23. The two-byte add gets a shorter form, 0x21.
  EXPECT_EQ(w.commands(), (std::vector<std::uint8_t>{0x01, 0x02, 0x04, 0x23, 0x23, 0x1C, 0x1F, 0x21, 0x0D, 0x05,
                                                     0x03, 0x06, 0x00}));
  EXPECT_EQ(w.differences().size(), 70'002u);
  // The literals are the 3 bytes of the replace and the 295 of the insert; bytes given to add are
  // kept apart as differences.
  EXPECT_EQ(w.literals().size(), 298u);
  // Operands: the add pieces' counts 65,535 (long) and 4,465 (long), not their bytes.
  EXPECT_EQ(w.operands().size() + w.literals().size(), w.data().size());

  const std::vector<std::uint8_t> data = data_section_of(w.finish_compact());
  const stream::CompactLayout layout = stream::read_compact_layout(data);
  EXPECT_EQ(layout.version, stream::kCompactVersion);
  const std::vector<std::uint8_t> differences = w.differences_section();
  // A run is coded as a zero and then its length less one, so seven zeros become 0, 6. With the
  // changed byte that is 3 bytes for each of the 70,000 / 8 = 8,750 groups, 26,252 in all with the
  // last two.
  EXPECT_EQ(differences.size(), 8'750u * 3 + 2);  // each changed byte and its run of 7 zeros, then 01 02
  const std::vector<std::pair<Section, const std::vector<std::uint8_t>*>> expected{
      {Section::codes, &w.commands()},
      {Section::operands, &w.operands()},
      {Section::differences, &differences},
      {Section::literals, &w.literals()}};
  for (const auto& [section, plain] : expected) {
    SCOPED_TRACE(std::string(stream::section_name(section)));
    // Decoding undoes only the section's own coding: the differences come back still in their
    // zero-run form, which is why they are compared with differences_section() and not with
    // differences().
    EXPECT_EQ(stream::decode_compact_section(data, layout, section), *plain);
    EXPECT_EQ(layout[section].header.crc, crc32(*plain));
  }
  // Mostly zero differences shrink; 298 bytes of noise don't and are stored.
  EXPECT_EQ(layout[Section::differences].header.method, stream::Method::lzma);
  EXPECT_LT(layout[Section::differences].header.coded_size, 200u);
  EXPECT_EQ(layout[Section::literals].header.method, stream::Method::stored);
}

// A revision 2 stream reads back as the commands written: long names, sizes
// past 4 GiB, whole runs in one command, removals and modes.
TEST(CompactStream, Revision2ReadsBackAsWritten) {
  const std::string name = "lib/cs/" + std::string(300, 'n') + "/diagnosticMessages.generated.json";
  // 5 GiB is 5,368,709,120, above the 4,294,967,295 that 32 bits can hold, so a size cut to 32
  // bits anywhere on the way would show up in the comparison below.
  const std::uint64_t big = std::uint64_t{5} << 30;
  StreamWriter w(StreamWriter::Encoding::compact2);
  w.checksource(name, big, 0x11223344, 70'300, 0x55667788);
  w.opentarget("a.$$$", 70'300);
  w.setmode(stream::kModeExecutable);
  w.opensource(name);
  w.add(sparse(70'000));
  // The distance is 12,884,901,888 bytes backwards, too far for 32 bits, and must come back as the
  // one command backfar with its sign kept.
  w.seek(-(std::int64_t{3} << 32));
  w.insert(noise(300, 2));
  w.closesource();
  w.closetarget(70'300, 0xCA6598D0);
  w.movefile("a.$$$", name);
  w.removefile("old/readme.txt");
  w.end();
  const DecodedStream s = decode_program(w.finish_compact());
  EXPECT_EQ(s.version, stream::kCompactVersion2);
  std::vector<std::string> names;
  for (const DecodedCommand& c : s.commands) names.emplace_back(stream::compact_command_name(c.code));
  // The 70,000-byte add is a single addlong here, where the default encoding splits it in two. The
  // indexes used below depend on this exact order.
  EXPECT_EQ(names, (std::vector<std::string>{"checksource", "opentarget", "setmode", "opensource", "addlong", "backfar",
                                             "insertlong", "closesource", "closetarget", "movefile", "removefile",
                                             "end"}));
  EXPECT_EQ(s.commands[0].strings(), std::vector<std::string>{name});
  EXPECT_EQ(s.commands[0].longs(), (std::vector<std::uint64_t>{big, 0x11223344, 70'300, 0x55667788}));
  EXPECT_EQ(s.commands[2].longs(), std::vector<std::uint64_t>{stream::kModeExecutable});
  EXPECT_EQ(s.commands[4].count, 70'000u);
  EXPECT_EQ(seek_distance(s.commands[5]), -(std::int64_t{3} << 32));
  EXPECT_EQ(s.commands[6].count, 300u);
  EXPECT_EQ(s.commands[10].strings(), std::vector<std::string>{"old/readme.txt"});
  // The command holds only a count and an offset; the inserted bytes themselves lie in the
  // stream's shared data.
  const auto inserted = std::span(s.data).subspan(s.commands[6].literal_offset, 300);
  EXPECT_TRUE(std::ranges::equal(inserted, noise(300, 2)));
}

// Without an add the two views differ only by the inserted text: 11 bytes of operands and 3 of
// literals make up the 14 of data().
TEST(CompactStream, WrittenFormUnchangedWithoutAdd) {
  StreamWriter w;
  w.opentarget("n.$$$", 3);
  w.insert(bytes("abc"));
  w.end();
  EXPECT_FALSE(w.needs_compact());
  EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{'n', '.', '$', '$', '$', 0, 3, 0, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(w.operands(), (std::vector<std::uint8_t>{'n', '.', '$', '$', '$', 0, 3, 0, 0, 0, 0}));
  EXPECT_EQ(w.literals(), bytes("abc"));
}

TEST(CompactStream, LargeSectionsDecodeThroughAWrappingDictionary) {
  // 9 MiB of differences: more than the largest dictionary, so the decoder's
  // buffer wraps.
  std::vector<std::uint8_t> differences(9u << 20, 0);
  // 4099 is 16 * 256 + 3, so the low byte stored grows by 3 from one changed position to the next
  // and neighbouring changes differ.
  for (std::size_t k = 0; k < differences.size(); k += 4099) differences[k] = static_cast<std::uint8_t>(k);
  const auto coded = stream::encode_section(differences, {.lc = 0, .lp = 0, .pb = 0, .level = 1});
  EXPECT_EQ(coded.header.method, stream::Method::lzma);
  const auto props = stream::read_lzma_props(coded.header.props);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->dictionary, stream::kMaxDictionary);

  // The data section is put together by hand: the version, four headers in the order codes,
  // operands, differences, literals, then the coded bytes. The differences' header must come
  // third, and as the other sections are empty, its bytes start right after the headers.
  std::vector<std::uint8_t> data{stream::kCompactVersion};
  stream::SectionHeader empty;
  empty.crc = 0;
  stream::put_section_header(empty, data);
  stream::put_section_header(empty, data);
  stream::put_section_header(coded.header, data);
  stream::put_section_header(empty, data);
  data.insert(data.end(), coded.bytes.begin(), coded.bytes.end());
  const auto layout = stream::read_compact_layout(data);
  EXPECT_EQ(stream::decode_compact_section(data, layout, Section::differences), differences);
}

TEST(CompactStream, LargeSectionsThatDontShrinkAreStored) {
  // New bytes that are random, as after an unrelated file: stored whole.
  const std::vector<std::uint8_t> random = noise(std::size_t{3} << 20, 7);
  const auto stored = stream::encode_section(random, stream::lzma_settings(Section::literals));
  EXPECT_EQ(stored.header.method, stream::Method::stored);
  EXPECT_EQ(stored.bytes, random);
  // The same with a text repeated in its second half: the sample finds it.
  std::vector<std::uint8_t> half_text(random.begin(), random.begin() + (random.size() / 2));
  // The length stays at 3 MiB, so only the content differs from the case above: 1.5 MiB of noise,
  // then 1.5 MiB of a ten-character text. A choice made from the first half alone would store it.
  for (std::size_t k = 0; half_text.size() < random.size(); ++k) half_text.push_back(static_cast<std::uint8_t>("some text "[k % 10]));
  EXPECT_EQ(stream::encode_section(half_text, stream::lzma_settings(Section::literals)).header.method, stream::Method::lzma);
}

// A varint holds seven bits in each byte, lowest first, with the high bit set when more follow.
// 300 has the low bits 0x2C, written as 0xAC, and 300 >> 7 = 2 follows. Four bytes carry 28 bits,
// so the fifth may add only four more, at most 0x0F.
TEST(CompactStream, Varints) {
  const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> cases{
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}, {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}};
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(value);
    std::vector<std::uint8_t> out;
    stream::put_varint(value, out);
    EXPECT_EQ(out, encoded);
    std::size_t pos = 0;
    const auto next = [&]() -> std::optional<std::uint8_t> {
      if (pos == out.size()) return std::nullopt;
      return out[pos++];
    };
    EXPECT_EQ(stream::read_varint(next), value);
  }
  // The first two inputs end before a final byte. In the third, 0x10 in the fifth byte would be
  // bit 32, and the fourth goes on to a sixth byte, which is refused even though its value would
  // be 0.
  const std::vector<std::vector<std::uint8_t>> bad{
      {}, {0x80}, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}};
  for (const auto& input : bad) {
    SCOPED_TRACE(input.size());
    std::size_t pos = 0;
    const auto next = [&]() -> std::optional<std::uint8_t> {
      if (pos == input.size()) return std::nullopt;
      return input[pos++];
    };
    EXPECT_FALSE(stream::read_varint(next));
  }
}

TEST(CompactStream, RefusesLayoutsOutOfBoundsOrDamaged) {
  const StreamWriter w = compact_script();
  const std::vector<std::uint8_t> good = data_section_of(w.finish_compact());
  const auto layout = stream::read_compact_layout(good);
  // Where the differences' header keeps its method byte (an LZMA header ends
  // with the method and 5 property bytes).
  const std::size_t method_at = [&] {
    std::vector<std::uint8_t> h{stream::kCompactVersion};
    for (Section s : {Section::codes, Section::operands, Section::differences})
      stream::put_section_header(layout[s].header, h);
    return h.size() - 1 - stream::kLzmaPropsSize;
  }();
  // The offsets below hold only for an LZMA header, so the test stops here if the differences were
  // stored instead.
  ASSERT_EQ(good[method_at], 1);
  // The first property byte packs lc, lp and pb as lc + 9 * (lp + 5 * pb), and the dictionary size
  // follows in four bytes, lowest first. Setting the fourth to 1 gives at least 1 << 24, or 16
  // MiB. 3 + 9 * 2 means lc 3 and lp 2, a sum of 5.
  const std::size_t dictionary_at = method_at + 2;

  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  };
  const std::string damaged = "patch file damaged: ";
  const std::vector<Case> cases{
      {"version 3", [](auto& d) { d[0] = 3; }, "unsupported compact patch version 3"},
      {"cut inside the headers", [](auto& d) { d.resize(5); }, damaged + "codes section header"},
      {"one byte too many", [](auto& d) { d.push_back(0); }, damaged + "its sections don't fill the data section"},
      {"one byte too few", [](auto& d) { d.pop_back(); }, damaged + "its sections don't fill the data section"},
      {"method 2", [&](auto& d) { d[method_at] = 2; }, damaged + "differences section header: unknown coding method"},
      {"dictionary of 16 MiB", [&](auto& d) { d[dictionary_at + 3] = 0x01; },
       damaged + "differences section header: dictionary above 8 MiB"},
      {"lc + lp above 4", [&](auto& d) { d[method_at + 1] = 3 + 9 * 2; },
       damaged + "differences section header: LZMA lc + lp above 4"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = good;
    c.damage(data);
    try {
      stream::read_compact_layout(data);
      // Without this line, a damaged layout that raised no exception would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const StreamError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);  // the applier's own message
    }
  }

  // A flipped coded byte in any section: an LZMA error or a CRC mismatch.
  for (Section s : stream::kSections) {
    SCOPED_TRACE(std::string(stream::section_name(s)));
    std::vector<std::uint8_t> data = good;
    // The byte in the middle lies inside the section however short it is, as long as it isn't
    // empty. No size changes, so the layout read from the good bytes still applies.
    data[layout[s].coded_offset + layout[s].header.coded_size / 2] ^= 0x40;
    EXPECT_THROW(stream::decode_compact_section(data, layout, s), StreamError);
  }

  // A header that claims more or fewer plain bytes than its coded bytes
  // hold, its CRC still that of the bytes they do hold.
  for (Section s : stream::kSections) {
    if (layout[s].header.method != stream::Method::lzma) continue;
    for (const int change : {+1, -1}) {
      SCOPED_TRACE(std::string(stream::section_name(s)) + (change > 0 ? " one plain byte more" : " one fewer"));
      std::vector<std::uint8_t> data{stream::kCompactVersion};
      for (Section t : stream::kSections) {
        stream::SectionHeader h = layout[t].header;
        // Converting -1 to an unsigned type gives its largest value, and adding that wraps around
        // to one less.
        if (t == s) h.plain_size += static_cast<std::uint64_t>(change);
        stream::put_section_header(h, data);
      }
      data.insert(data.end(), good.begin() + static_cast<std::ptrdiff_t>(layout.headers_size), good.end());
      // This call must succeed: the coded sizes still fill the data section exactly, so the false
      // plain size can show only when the bytes are decoded. Reading the layout again also gives
      // offsets that fit the rewritten headers.
      const auto claimed = stream::read_compact_layout(data);
      EXPECT_THROW(stream::decode_compact_section(data, claimed, s), StreamError);
      // The same section is wrapped as a whole stream, with one command byte and a trailer giving
      // both lengths, to check that decode_program refuses the false claim as well.
      std::vector<std::uint8_t> program = data;
      program.push_back(stream::kCompactMark);
      const auto trailer = stream::trailer_bytes({1, static_cast<std::uint32_t>(data.size())});
      program.insert(program.end(), trailer.begin(), trailer.end());
      EXPECT_THROW(decode_program(program), StreamError);
    }
  }
}

// Reads all the differences a zero-run coding stands for, in pieces.
struct Expanded {
  std::vector<std::uint8_t> differences;
  bool malformed = false;
};
// available() shows the next piece and take() moves past it, so a long run may arrive in several
// parts. An empty piece ends both a finished and a broken coding, so malformed() is asked only
// after the loop to tell them apart.
Expanded expand(std::span<const std::uint8_t> coded) {
  stream::SpanSource source{coded};
  stream::ZeroRunDecoder<stream::SpanSource> runs(source);
  Expanded out;
  for (auto piece = runs.available(); !piece.empty(); piece = runs.available()) {
    out.differences.insert(out.differences.end(), piece.begin(), piece.end());
    runs.take(piece.size());
  }
  out.malformed = runs.malformed();
  return out;
}

TEST(CompactStream, ZeroRunsCodeEveryRunAndComeBackWhole) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> differences;
    std::vector<std::uint8_t> coded;
  };
  // The 3,000 zeros are coded as 2,999: its low seven bits are 0x37, written as 0xB7 because more
  // follow, and 2,999 >> 7 = 23 is 0x17. A single zero takes two bytes, 0 and 0, so lone zeros
  // grow.
  const std::vector<Case> cases{
      {"none", {}, {}},
      {"no zeros", {1, 2, 3}, {1, 2, 3}},
      {"one zero", {0}, {0, 0}},
      {"runs between bytes", {0, 0, 5, 0, 7}, {0, 1, 5, 0, 0, 7}},
      {"a run longer than the zero block", std::vector<std::uint8_t>(3000, 0), {0, 0xB7, 0x17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> coded;
    stream::put_zero_runs(c.differences, coded);
    EXPECT_EQ(coded, c.coded);
    const Expanded back = expand(coded);
    EXPECT_FALSE(back.malformed);
    EXPECT_EQ(back.differences, c.differences);
  }
  // A zero code whose varint is cut off or too long stands for nothing.
  for (const std::vector<std::uint8_t>& bad :
       {std::vector<std::uint8_t>{7, 0}, {0, 0x80}, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}}) {
    SCOPED_TRACE(bad.size());
    EXPECT_TRUE(expand(bad).malformed);
  }
}

}  // namespace
}  // namespace velmora::stream
