// The composed scripts, read back from the embedded payloads: every control
// command with its operands in the order the scripts carry them, the
// preamble's size, the created files' inserts and the counts of control
// commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/reader/stream_decoder.h"
#include "payloads/update_payload.h"

namespace velmora {
namespace {

// What a script should do for one file, from its opentarget to its movefile. A created file has no
// old size or checksum, and a patched one leaves `inserts` empty because its data commands are not
// compared one by one.
struct Block {
  bool created;
  // The name the target is written under; movefile then gives it `name`.
  std::string temporary;
  std::string name;
  std::uint32_t new_size;
  std::uint32_t new_checksum;
  std::uint32_t old_size = 0;  // patched files
  std::uint32_t old_checksum = 0;
  std::vector<std::uint32_t> inserts = {};  // created files: the insert counts
};

// The expected content of one payload's stream. The order of `blocks` counts: the checksource
// commands and the targets are both expected in it.
struct Script {
  const char* label;
  const UpdatePayload& payload;
  std::string title;
  std::vector<Block> blocks;
  // The operand of checkspace, which in all three scripts equals the largest new size among the
  // blocks.
  std::uint32_t space;
  // Four commands occur once (the title's print, findsource, checkspace, end), a patched file adds
  // six and a created one four. The base has 6 patched and 3 created files: 4 + 36 + 12 = 52.
  std::size_t control_commands;
};

// Takes the old pair before the new one, as checksource carries them, whereas Block holds the new
// pair first; the initializer swaps them.
Block patched(std::string temporary, std::string name, std::uint32_t old_size, std::uint32_t old_checksum,
              std::uint32_t new_size, std::uint32_t new_checksum) {
  return {false, std::move(temporary), std::move(name), new_size, new_checksum, old_size, old_checksum};
}

// The two zeros fill the old size and checksum, which stand before `inserts` in Block.
Block created(std::string temporary, std::string name, std::uint32_t size, std::uint32_t checksum,
              std::vector<std::uint32_t> inserts) {
  return {true, std::move(temporary), std::move(name), size, checksum, 0, 0, std::move(inserts)};
}

// Two blocks share the temporary config.$$$, which works because the first one's movefile frees
// the name before the second opens it.
Script base_script() {
  return {"base",
          BaseUpdatePayload,
          "update to VX7700 V2.0\n\n",
          {patched("_vx7700.$$$", "_vx7700.exe", 1'682'129, 0x13F406BC, 1'675'537, 0x7F0D6D3C),
           created("nolt.$$$", "cfg/nolt", 6, 0x5EEF91D2, {6}),
           created("config.$$$", "config.dat", 57'982, 0x61D798DA, {57'982}),
           created("config.$$$", "config.exe", 13'590, 0x10148742, {13'590}),
           patched("diagnost.$$$", "diagnost.exe", 209'137, 0xFD1B2F2D, 544'193, 0x7621D79D),
           patched("vok.$$$", "vok.dat", 53'124'034, 0xD2B478E2, 40'484'862, 0xF3E292DA),
           patched("gamopts.$$$", "iff/256/gamopts.lbm", 76'449, 0x41475D63, 222'024, 0x1977A7E8),
           patched("navig.$$$", "navig.nav", 1'317'326, 0x2CB91BEA, 963'521, 0x491DC975),
           patched("readme.$$$", "readme.txt", 21'360, 0x60F624D2, 30'247, 0x5AB437EE)},
          40'484'862,
          52};
}

// The variants apply on top of the base update, so the old sizes and checksums of _vx7700.exe,
// config.exe and diagnost.exe here are the new ones in base_script(). A change to those there has
// to be made here too.
Script variant_script(bool rendition) {
  const std::uint32_t exe_size = rendition ? 2'349'186 : 2'569'210;
  const std::uint32_t exe_checksum = rendition ? 0x38BFFB1A : 0x23587EC1;
  Script s{rendition ? "rendition" : "3dfx",
           rendition ? RenditionPayload : ThreeDfxPayload,
           rendition ? "Velmora 2.0 to Rendition update\n\n" : "Velmora 2.0 to 3DFX update\n\n",
           {patched("_vx7700.$$$", "_vx7700.exe", 1'675'537, 0x7F0D6D3C, exe_size, exe_checksum),
            created("vx7700.$$$", "cfg\\vx7700.ico", 1'078, 0x02AC0CE2, {1'078}),
            created("wrench.$$$", "cfg\\wrench.ico", 1'078, 0xA184E0DB, {1'078}),
            patched("config.$$$", "config.exe", 13'590, 0x10148742, 57'914, 0x5BACEC21),
            rendition ? patched("diagnost.$$$", "diagnost.exe", 544'193, 0x7621D79D, 742'331, 0xCE3C4A89)
                      : patched("diagnost.$$$", "diagnost.exe", 544'193, 0x7621D79D, 968'027, 0x60BAFACD),
            patched("vx7700.$$$", "vx7700.exe", 17'898, 0xBC1C9BB2, 16'144, 0x885B36B4),
            created("vx7700.$$$", "vx7700.pif", 967, 0x2290FFDD, {967})},
           exe_size,
           rendition ? 44u : 40u};
  // The one created file too long for a single insert, hence two counts. Its four control commands
  // make the difference between 40 and 44.
  if (rendition) s.blocks.push_back(created("spd3d.$$$", "spd3d.uc", 67'280, 0xF39895AA, {65'536, 1'744}));
  return s;
}

// A control command as the test expects it.
struct Control {
  std::string name;
  std::vector<std::string> strings;
  std::vector<std::uint64_t> longs;
  bool operator==(const Control&) const = default;
};

// Lets gtest print a mismatch readably, such as: movefile "nolt.$$$" "cfg/nolt".
std::ostream& operator<<(std::ostream& os, const Control& c) {
  os << c.name;
  for (const auto& s : c.strings) os << " \"" << s << '"';
  for (auto l : c.longs) os << ' ' << l;
  return os;
}

// Derives the whole control sequence from the blocks. Every patched file is checked before the
// first target is opened, so a wrong source stops the update before any file is changed.
// Opensource and closesource come out adjacent because the data commands between them are left
// out.
std::vector<Control> expected_controls(const Script& s) {
  std::vector<Control> c;
  c.push_back({"print", {s.title}, {}});
  c.push_back({"findsource", {"couldn't find files to update", "_vx7700.exe", "adlib.mdi", "adlibg.mdi"}, {}});
  for (const auto& b : s.blocks)
    if (!b.created) c.push_back({"checksource", {b.name}, {b.old_size, b.old_checksum, b.new_size, b.new_checksum}});
  c.push_back({"checkspace", {}, {s.space}});
  for (const auto& b : s.blocks) {
    // Only created files are announced; patched ones have no print of their own.
    if (b.created) c.push_back({"print", {"creating " + b.name + " ... "}, {}});
    c.push_back({"opentarget", {b.temporary}, {b.new_size}});
    if (!b.created) c.push_back({"opensource", {b.name}, {}});
    if (!b.created) c.push_back({"closesource", {}, {}});
    c.push_back({"closetarget", {}, {b.new_size, b.new_checksum}});
    c.push_back({"movefile", {b.temporary, b.name}, {}});
  }
  c.push_back({"end", {}, {}});
  return c;
}

stream::DecodedStream decode(const UpdatePayload& p) {
  return stream::decode_program({p.bytes, static_cast<std::size_t>(*p.count)});
}

TEST(UpdateScripts, CarryTheirControlCommandsInOrder) {
  for (const Script& s : {base_script(), variant_script(false), variant_script(true)}) {
    SCOPED_TRACE(s.label);
    const stream::DecodedStream stream = decode(s.payload);
    std::vector<Control> got;
    for (const auto& c : stream.commands) {
      if (stream::data_kind(c.code) != stream::DataKind::none) continue;
      Control control{std::string(stream::command_name(c.code)), c.strings(), c.longs()};
      if (control.name == "findsource") control.longs.clear();  // the count is in the strings
      got.push_back(std::move(control));
    }
    EXPECT_EQ(got, expected_controls(s));
    // Holds the total to a figure written in the script, independent of the list that
    // expected_controls() builds.
    EXPECT_EQ(got.size(), s.control_commands);
  }
}

// Collects data commands until a closetarget, then holds them against the next block in order. For
// created files the list of insert counts must match, so a different split of the same bytes fails
// too.
TEST(UpdateScripts, WriteDataCommandsAsTheScriptsRecord) {
  for (const Script& s : {base_script(), variant_script(false), variant_script(true)}) {
    SCOPED_TRACE(s.label);
    const stream::DecodedStream stream = decode(s.payload);
    std::size_t block = 0;
    // Points into stream.commands, which stays unchanged for as long as these are used.
    std::vector<const stream::DecodedCommand*> data;
    for (const auto& c : stream.commands) {
      if (stream::data_kind(c.code) != stream::DataKind::none) {
        data.push_back(&c);
        continue;
      }
      if (c.code != 0x03) continue;  // closetarget ends a block's data commands
      // Stops before the index below could run past the blocks when a stream closes more targets
      // than expected.
      ASSERT_LT(block, s.blocks.size());
      const Block& b = s.blocks[block++];
      ASSERT_FALSE(data.empty()) << b.name;
      if (b.created) {
        std::vector<std::uint32_t> inserts;
        for (const auto* d : data) {
          EXPECT_EQ(stream::data_kind(d->code), stream::DataKind::insert) << b.name;
          inserts.push_back(d->count);
        }
        EXPECT_EQ(inserts, b.inserts) << b.name;
      } else if (s.label != std::string("base")) {
        // The variants' files all keep their first two bytes.
        EXPECT_EQ(stream::command_name(data.front()->code), "copy2") << b.name;
      }
      data.clear();
    }
    // Catches a stream that closes fewer targets than the script has blocks.
    EXPECT_EQ(block, s.blocks.size());
  }
}

// The first opentarget's data offset is the sum of the operands before it, terminators included:
// 24 bytes for the title, 64 for findsource, 170 for the six checksource commands and 4 for
// checkspace, 262 in all.
TEST(UpdateScripts, BasePreambleTakes262BytesOfTheDataSection) {
  const stream::DecodedStream stream = decode(BaseUpdatePayload);
  for (const auto& c : stream.commands) {
    if (stream::command_name(c.code) == "opentarget") {
      EXPECT_EQ(c.data_offset, 262u);
      return;
    }
  }
  FAIL() << "no opentarget";
}

}  // namespace
}  // namespace velmora
