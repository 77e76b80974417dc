#include "composer/diff/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "applier/in_memory_run.h"
#include "common/crc32.h"
#include "composer/diff/delta_cost.h"
#include "composer/diff/delta_shapes.h"
#include "composer/listing/stream_check.h"
#include "composer/compose/edit_writer.h"
#include "stream/reader/stream_decoder.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer::diff {
namespace {

struct Outcome {
  std::vector<DeltaEdit> edits;
  std::uint64_t data_bytes;  // stream bytes of the data commands alone
  std::vector<std::string> problems;
  Bytes rebuilt;
  std::uint64_t stream_size = 0;  // the whole stream in its form
};

// Diffs for `form`, writes a one-file script around the edits, checks its
// rules and applies it to the old file in memory.
Outcome round_trip(const Bytes& old, const Bytes& neu, stream::StreamForm form = stream::StreamForm::written) {
  Outcome o;
  o.edits = edits(old, neu, {}, form);
  stream::StreamWriter w;
  w.checksource("f.dat", static_cast<std::uint32_t>(old.size()), crc32(old), static_cast<std::uint32_t>(neu.size()),
                crc32(neu));
  w.checkspace(static_cast<std::uint32_t>(neu.size()));
  w.opentarget("f.$$$", static_cast<std::uint32_t>(neu.size()));
  w.opensource("f.dat");
  const std::size_t before = w.data().size() + w.commands().size();
  write_edits(w, o.edits, old, neu);
  o.data_bytes = w.data().size() + w.commands().size() - before;
  w.closesource();
  w.closetarget(static_cast<std::uint32_t>(neu.size()), crc32(neu));
  w.movefile("f.$$$", "f.dat");
  w.end();
  const bool compact = form == stream::StreamForm::compact;
  const stream::DecodedStream s = compact ? stream::decode_compact_sections(w.commands(), w.operands(), w.differences_section(), w.literals())
                                  : stream::decode_sections(w.data(), w.commands());
  o.problems = check_stream(s);
  const std::vector<std::uint8_t> stream = compact ? w.finish_compact() : w.finish();
  o.stream_size = stream.size();
  applier::MemoryPlatform platform;
  platform.add_file("f.dat", old);
  EXPECT_EQ(applier::apply_in_memory(platform, stream), 0) << platform.err;
  o.rebuilt = *platform.file("f.dat");
  return o;
}

// Bytes that share nothing with code-like data.
Bytes noise(std::size_t size) {
  Bytes b(size);
  std::uint32_t x = 12345;
  for (std::uint8_t& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 23);
  }
  return b;
}

std::size_t count_kind(const std::vector<DeltaEdit>& edits, DeltaEdit::Kind kind) {
  return static_cast<std::size_t>(std::count_if(edits.begin(), edits.end(), [kind](const DeltaEdit& e) { return e.kind == kind; }));
}

// Every shape rebuilds exactly, keeps the composition rules, and costs what
// the cost model says; the size bounds catch a matcher or parser that stops
// finding what each shape offers.
TEST(DiffEngine, ShapesRoundTripWithinTheirCost) {
  constexpr std::size_t kSize = 96 * 1024;
  for (const auto& pair : shape_pairs(kSize, 7)) {
    SCOPED_TRACE(pair.name);
    const Outcome o = round_trip(pair.old_file, pair.new_file);
    EXPECT_EQ(o.rebuilt, pair.new_file);
    EXPECT_TRUE(o.problems.empty()) << o.problems.front();
    EXPECT_EQ(o.data_bytes, edits_stream_size(o.edits));
    for (std::size_t k = 1; k < o.edits.size(); ++k) EXPECT_NE(o.edits[k].kind, o.edits[k - 1].kind);

    const std::uint64_t n = pair.new_file.size();
    const std::map<std::string, std::uint64_t> most{
        {"identical", copy_cost(n)},
        {"early insert", kSize / 50 + 100 + 16},
        {"moved blocks", 60},
        {"sparse pointer changes", n / 24 * 7 + 8 * 16},
        {"unrelated", n + n / 64},
        {"empty old", literal_cost(n)},
        {"empty new", 0},
    };
    EXPECT_LE(o.data_bytes, most.at(pair.name));
  }
}

// A same-length change inside an aligned run is a replace, and the cursor
// goes on with it: no seek, no insert.
TEST(DiffEngine, SubstitutionIsAReplaceThatKeepsTheCursor) {
  Bytes old = code_like(4000, 3);
  Bytes neu = old;
  neu[1000] ^= 0xFF;
  neu[1001] ^= 0xFF;
  const Outcome o = round_trip(old, neu);
  ASSERT_EQ(o.rebuilt, neu);
  ASSERT_EQ(o.edits.size(), 3u);
  EXPECT_EQ(o.edits[1].kind, DeltaEdit::Kind::replace);
  EXPECT_EQ(o.edits[1].value, 2);
  EXPECT_EQ(o.data_bytes, 3u + (1u + 2u) + 3u);  // copylong 1000, replace2 and its 2 bytes, copylong 2998
}

// Runs longer than one command: a copy of more than 65,535 bytes and an
// insert of more than 65,536, priced with their split pieces.
TEST(DiffEngine, LongRunsArePricedWithTheirPieces) {
  const Bytes old = code_like(200'000, 11);
  Bytes neu = old;
  const Bytes fresh = code_like(70'000, 12);
  neu.insert(neu.begin() + 100'000, fresh.begin(), fresh.end());
  const Outcome o = round_trip(old, neu);
  ASSERT_EQ(o.rebuilt, neu);
  EXPECT_TRUE(o.problems.empty());
  EXPECT_EQ(o.data_bytes, edits_stream_size(o.edits));
  EXPECT_LE(o.data_bytes, copy_cost(100'000) + literal_cost(70'000) + copy_cost(100'000));
}

// A piece that occurs in the old file more often than one search examines
// is taken from an occurrence near the cursor, not from the far end of the
// file: no seek needs the far form.
TEST(DiffEngine, RepeatedPieceIsCopiedFromNearTheCursor) {
  Bytes old = code_like(400'000, 21);
  const Bytes piece = code_like(40, 22);
  for (std::size_t p = 500; p + piece.size() < old.size(); p += 1'500)
    std::copy(piece.begin(), piece.end(), old.begin() + static_cast<std::ptrdiff_t>(p));
  Bytes neu = old;
  neu.insert(neu.begin() + 20'000, piece.begin(), piece.end());
  const Outcome o = round_trip(old, neu);
  ASSERT_EQ(o.rebuilt, neu);
  for (const DeltaEdit& e : o.edits) EXPECT_TRUE(e.kind != DeltaEdit::Kind::seek || std::abs(e.value) < 65'536) << e.value;
}

// A long piece whose start occurs in hundreds of places near the cursor, and
// whole in only one far away, is copied whole from there: the longest match
// anywhere is weighed, not only the places a window's search reaches first.
TEST(DiffEngine, LongestMatchIsFoundBehindManyShortOnes) {
  Bytes old = code_like(600'000, 31);
  const Bytes start = code_like(16, 32);
  for (std::size_t p = 1'000; p < 300'000; p += 1'000)
    std::copy(start.begin(), start.end(), old.begin() + static_cast<std::ptrdiff_t>(p));
  Bytes piece = start;
  const Bytes rest = code_like(400, 33);
  piece.insert(piece.end(), rest.begin(), rest.end());
  std::copy(piece.begin(), piece.end(), old.begin() + 500'000);
  Bytes neu = old;
  neu.insert(neu.begin() + 100'500, piece.begin(), piece.end());
  const Outcome o = round_trip(old, neu);
  ASSERT_EQ(o.rebuilt, neu);
  EXPECT_LT(o.data_bytes, 100u);  // copies and a far seek there and back; its 416 bytes as literals cost more
}

// The compact form: every shape rebuilds exactly through the applier's
// interpreter, keeps the rules, and has no neighbouring edits of one kind.
TEST(CompactDiff, ShapesRoundTrip) {
  for (const auto& pair : shape_pairs(96 * 1024, 7)) {
    SCOPED_TRACE(pair.name);
    const Outcome o = round_trip(pair.old_file, pair.new_file, stream::StreamForm::compact);
    EXPECT_EQ(o.rebuilt, pair.new_file);
    EXPECT_TRUE(o.problems.empty()) << o.problems.front();
    for (std::size_t k = 1; k < o.edits.size(); ++k) EXPECT_NE(o.edits[k].kind, o.edits[k - 1].kind);
    EXPECT_EQ(count_kind(o.edits, DeltaEdit::Kind::replace), 0u);
  }
}

// Where bytes change here and there along one alignment (addresses moved by
// a constant, as in a rebuilt program), the compact form carries them as
// adds on that alignment, with copies over long unchanged stretches, and
// comes out well below the written form; where nothing aligns it inserts.
TEST(CompactDiff, AddsWhereBytesDifferAlongOneAlignment) {
  const Bytes old = code_like(200'000, 41);
  Bytes moved = old;
  for (std::size_t p = 0; p + 4 < moved.size(); p += 37) moved[p] = static_cast<std::uint8_t>(moved[p] + 0x10);
  Bytes stretch = old;  // a long unchanged stretch in the middle
  for (std::size_t p = 0; p < 60'000; p += 29) stretch[p] = static_cast<std::uint8_t>(stretch[p] + 1);
  for (std::size_t p = 140'000; p < stretch.size(); p += 29) stretch[p] = static_cast<std::uint8_t>(stretch[p] + 1);
  const struct {
    const char* name;
    Bytes neu;
    bool adds, copies;
  } cases[] = {
      {"changed every 37 bytes", moved, true, false},
      {"changed at both ends", stretch, true, true},
      {"unrelated", noise(50'000), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome compact = round_trip(old, c.neu, stream::StreamForm::compact);
    ASSERT_EQ(compact.rebuilt, c.neu);
    EXPECT_TRUE(compact.problems.empty());
    EXPECT_EQ(count_kind(compact.edits, DeltaEdit::Kind::add) > 0, c.adds);
    EXPECT_EQ(count_kind(compact.edits, DeltaEdit::Kind::copy) > 0, c.copies);
    const Outcome written = round_trip(old, c.neu, stream::StreamForm::written);
    ASSERT_EQ(written.rebuilt, c.neu);
    EXPECT_EQ(count_kind(written.edits, DeltaEdit::Kind::add), 0u);
    if (c.adds) {
      EXPECT_LT(compact.stream_size * 4, written.stream_size);
    }
  }
}

// A large file with a few changes (a data file's next release), which the
// compact diff searches by a sparse hash index near the alignment rather
// than by a suffix array: it rebuilds exactly, carries the changes alone and
// finds the block moved far away.
TEST(CompactDiff, NearlyIdenticalLargeFileCarriesItsChangesAlone) {
  const Bytes old = code_like(5 << 20, 43);
  Bytes neu = old;
  const Bytes inserted = noise(300);
  neu.insert(neu.begin() + 1'000'000, inserted.begin(), inserted.end());
  neu.erase(neu.begin() + 2'000'000, neu.begin() + 2'000'500);
  for (std::size_t p = 3'000'000; p < 3'000'400; p += 13) neu[p] = static_cast<std::uint8_t>(neu[p] + 1);
  std::copy(old.begin() + 100, old.begin() + 4'100, neu.begin() + 4'500'000);  // a block from far behind
  const Outcome o = round_trip(old, neu, stream::StreamForm::compact);
  ASSERT_EQ(o.rebuilt, neu);
  EXPECT_TRUE(o.problems.empty()) << o.problems.front();
  EXPECT_LT(o.stream_size, 1'000u);  // the 300 new bytes and a few dozen commands; 4000 moved bytes as literals cost more
}

// A new file large enough to be parsed in two halves at once: the halves'
// edits join into one valid list (no two neighbours of one kind, the second
// half's seeks counted from where the first left the cursor), whether the
// middle falls inside a match or the second half starts far from its place.
TEST(CompactDiff, HalvesJoinIntoOneParse) {
  const Bytes old = code_like(700'000, 47);
  Bytes moved = old;
  for (std::size_t p = 0; p < moved.size(); p += 41) moved[p] = static_cast<std::uint8_t>(moved[p] + 0x20);
  Bytes shifted = noise(400'000);  // the old file's bytes start 400 kB later, past the middle
  shifted.insert(shifted.end(), old.begin(), old.end());
  Bytes swapped(old.begin() + 350'000, old.end());  // its halves in the other order
  swapped.insert(swapped.end(), old.begin(), old.begin() + 350'000);
  const struct {
    const char* name;
    Bytes neu;
    std::size_t max_stream;  // the new bytes the old file doesn't hold, and little more
  } cases[] = {{"changed every 41 bytes", moved, 1'000}, {"shifted", shifted, 401'000}, {"halves swapped", swapped, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = round_trip(old, c.neu, stream::StreamForm::compact);
    ASSERT_EQ(o.rebuilt, c.neu);
    EXPECT_TRUE(o.problems.empty()) << o.problems.front();
    for (std::size_t k = 1; k < o.edits.size(); ++k) EXPECT_NE(o.edits[k].kind, o.edits[k - 1].kind);
    EXPECT_LT(o.stream_size, c.max_stream);
  }
}

// A new file large enough to be parsed in pieces of some MiB, two at a
// time: the pieces, taken in whatever order the threads come to them, join
// in file order, and a piece that starts far from its alignment (behind an
// inserted MiB) finds it again.
TEST(CompactDiff, PiecesOfALargeFileJoinIntoOneParse) {
  const Bytes old = code_like(40 << 20, 53);
  Bytes neu = old;
  for (std::size_t p = 0; p < neu.size(); p += 4099) neu[p] = static_cast<std::uint8_t>(neu[p] + 0x20);
  const Bytes inserted = noise(1 << 20);
  neu.insert(neu.begin() + (7 << 20), inserted.begin(), inserted.end());
  const Outcome o = round_trip(old, neu, stream::StreamForm::compact);
  ASSERT_EQ(o.rebuilt, neu);
  EXPECT_TRUE(o.problems.empty()) << o.problems.front();
  for (std::size_t k = 1; k < o.edits.size(); ++k) EXPECT_NE(o.edits[k].kind, o.edits[k - 1].kind);
  EXPECT_LT(o.stream_size, (1u << 20) + 200'000);  // the inserted MiB, and the changed bytes' differences
}

}  // namespace
}  // namespace velmora::composer::diff
