#include "composer/diff_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/crc32.h"
#include "composer/delta_cost.h"
#include "composer/delta_shapes.h"
#include "composer/stream_check.h"
#include "composer/applied_in_memory.h"
#include "composer/edit_writer.h"
#include "stream/stream_decoder.h"

namespace velmora {
namespace {

using delta::Bytes;

struct Outcome {
  std::vector<DeltaEdit> edits;
  std::uint64_t data_bytes;  // stream bytes of the data commands alone
  std::vector<std::string> problems;
  Bytes rebuilt;
};

// Diffs, writes a one-file script around the edits, checks its rules and
// applies it to the old file in memory.
Outcome round_trip(const Bytes& old, const Bytes& neu) {
  Outcome o;
  o.edits = diff(old, neu);
  StreamWriter w;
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
  const DecodedStream s = decode_sections(w.data(), w.commands());
  o.problems = check_stream(s);
  applier::MemoryPlatform platform;
  platform.add_file("f.dat", old);
  EXPECT_EQ(apply_in_memory(platform, w.finish()), 0) << platform.err;
  o.rebuilt = *platform.file("f.dat");
  return o;
}

// Every shape rebuilds exactly, keeps the composition rules, and costs what
// the cost model says; the size bounds catch a matcher or parser that stops
// finding what each shape offers.
TEST(DiffEngine, ShapesRoundTripWithinTheirCost) {
  constexpr std::size_t kSize = 96 * 1024;
  for (const auto& pair : delta::shape_pairs(kSize, 7)) {
    SCOPED_TRACE(pair.name);
    const Outcome o = round_trip(pair.old_file, pair.new_file);
    EXPECT_EQ(o.rebuilt, pair.new_file);
    EXPECT_TRUE(o.problems.empty()) << o.problems.front();
    EXPECT_EQ(o.data_bytes, edits_stream_size(o.edits));
    for (std::size_t k = 1; k < o.edits.size(); ++k) EXPECT_NE(o.edits[k].kind, o.edits[k - 1].kind);

    const std::uint64_t n = pair.new_file.size();
    const std::map<std::string, std::uint64_t> most{
        {"identical", delta::copy_cost(n)},
        {"early insert", kSize / 50 + 100 + 16},
        {"moved blocks", 60},
        {"sparse pointer changes", n / 24 * 7 + 8 * 16},
        {"unrelated", n + n / 64},
        {"empty old", delta::literal_cost(n)},
        {"empty new", 0},
    };
    EXPECT_LE(o.data_bytes, most.at(pair.name));
  }
}

// A same-length change inside an aligned run is a replace, and the cursor
// goes on with it: no seek, no insert.
TEST(DiffEngine, SubstitutionIsAReplaceThatKeepsTheCursor) {
  Bytes old = delta::code_like(4000, 3);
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
  const Bytes old = delta::code_like(200'000, 11);
  Bytes neu = old;
  const Bytes fresh = delta::code_like(70'000, 12);
  neu.insert(neu.begin() + 100'000, fresh.begin(), fresh.end());
  const Outcome o = round_trip(old, neu);
  ASSERT_EQ(o.rebuilt, neu);
  EXPECT_TRUE(o.problems.empty());
  EXPECT_EQ(o.data_bytes, edits_stream_size(o.edits));
  EXPECT_LE(o.data_bytes, delta::copy_cost(100'000) + delta::literal_cost(70'000) + delta::copy_cost(100'000));
}

// A piece that occurs in the old file more often than one search examines
// is taken from an occurrence near the cursor, not from the far end of the
// file: no seek needs the far form.
TEST(DiffEngine, RepeatedPieceIsCopiedFromNearTheCursor) {
  Bytes old = delta::code_like(400'000, 21);
  const Bytes piece = delta::code_like(40, 22);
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
  Bytes old = delta::code_like(600'000, 31);
  const Bytes start = delta::code_like(16, 32);
  for (std::size_t p = 1'000; p < 300'000; p += 1'000)
    std::copy(start.begin(), start.end(), old.begin() + static_cast<std::ptrdiff_t>(p));
  Bytes piece = start;
  const Bytes rest = delta::code_like(400, 33);
  piece.insert(piece.end(), rest.begin(), rest.end());
  std::copy(piece.begin(), piece.end(), old.begin() + 500'000);
  Bytes neu = old;
  neu.insert(neu.begin() + 100'500, piece.begin(), piece.end());
  const Outcome o = round_trip(old, neu);
  ASSERT_EQ(o.rebuilt, neu);
  EXPECT_LT(o.data_bytes, 100u);  // copies and a far seek there and back; its 416 bytes as literals cost more
}

}  // namespace
}  // namespace velmora
