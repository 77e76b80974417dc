// The program-aware commands through the applier: a map and predicted adds
// rebuild a program, and a map or an add that can't be followed ends the
// run as damage, with the installation as it was.
#include <functional>
#include <map>

#include "applier/tests/applier_test_fixture.h"
#include "stream/code/code_predictor.h"
#include "stream/code/testing/test_programs.h"
#include "stream/format/compact_format.h"

namespace velmora::applier {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

// Encodes with the format's own writer, so that a hand-made codemap below is wrong only in the
// values it carries.
Bytes varint(std::uint64_t v) {
  Bytes out;
  stream::put_varint64(v, out);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class CodeCommandsTest : public ApplierTest {
 protected:
  // Two kinds of source: a generated ELF program that a codemap can be followed on, and random
  // bytes that are no program.
  void SetUp() override {
    old_["game.exe"] = stream::code::testing::build_program(stream::code::testing::Container::elf64,
                                                            stream::code::testing::sample_shape(30, 6));
    old_["notes.txt"] = random_bytes(3000, 9);
    for (const auto& [name, content] : old_) platform_.add_file(name, content);
  }

  // game.exe's bytes predicted through `map` whole, as an addcode of zero
  // differences rebuilds them.
  Bytes predicted(const stream::code::AddressMap& map) const {
    // Calls the predictor directly on the old bytes. This gives the applier's result something to
    // be compared with that didn't come through a stream.
    const Bytes& old = old_.at("game.exe");
    stream::ProgramSpan file(old);
    const auto view = stream::code::read_program_view(file);
    EXPECT_TRUE(view.has_value());
    Bytes out(old.size());
    // EXPECT_TRUE only records a failure and goes on, so this test keeps a missing view from being
    // dereferenced.
    if (view) stream::code::predict_stretch(*view, map, old, 0, old.size(), out.data());
    return out;
  }

  // A compact stream that rebuilds game.exe as `neu` from `source` (none:
  // no source opened) through the data commands `body` writes.
  static stream::StreamWriter update(const std::string& source, const Bytes& neu,
                                     const std::function<void(stream::StreamWriter&)>& body) {
    // The caller picks the form afterwards, with finish or finish_compact. The target's size and
    // checksum are those of `neu`, so `body` must produce exactly these bytes for the run to
    // succeed.
    stream::StreamWriter w;
    w.opentarget("game.$$$", neu.size());
    if (!source.empty()) w.opensource(source);
    body(w);
    if (!source.empty()) w.closesource();
    w.closetarget(neu.size(), crc32(neu));
    w.movefile("game.$$$", "game.exe");
    w.end();
    return w;
  }

  Files snapshot() const {
    Files files;
    // Takes every file the platform holds, so comparing with `old_` finds a leftover temporary as
    // well as a changed file. The patch program isn't among them: the fixture removes it after the
    // run.
    for (const std::string& name : platform_.file_names()) files[name] = *platform_.file(name);
    return files;
  }

  Files old_;
};

TEST_F(CodeCommandsTest, AMapAndPredictedAddsRebuildTheProgram) {
  const stream::code::AddressMap map({{0x40, 16}, {0x1800, -8}});
  const Bytes neu = predicted(map);
  // If the map moved nothing, a plain copy would pass this test too.
  ASSERT_NE(neu, old_.at("game.exe"));
  const std::size_t half = neu.size() / 2;
  const auto w = update("game.exe", neu, [&](stream::StreamWriter& s) {
    s.codemap(map);
    // Split in two so that the second add has to carry on, in source and target, where the first
    // stopped. Subtracting `half` covers an odd size as well.
    s.addcode(Bytes(half, 0));
    s.addcode(Bytes(neu.size() - half, 0));
  });
  const RunResult r = run_bytes(w.finish_compact());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*platform_.file("game.exe"), neu);
}

// Each refusal names what is wrong, and leaves every file as it was and no
// file of the run's behind.
TEST_F(CodeCommandsTest, CommandsThatCantBeFollowedAreRefusedAsDamage) {
  const stream::code::AddressMap map({{0x40, 16}});
  const Bytes& game = old_.at("game.exe");
  const std::string malformed = "patch file damaged: codemap malformed\n";
  // Writes the operands as given, with no AddressMap behind them, so a case can hold a map that
  // breaks the rules.
  const auto raw_map = [](Bytes operands) {
    return [operands](stream::StreamWriter& w) {
      w.raw_command(stream::kCodeMap);
      w.raw_bytes(operands);
    };
  };
  struct Case {
    std::string name;
    std::string source;
    std::function<void(stream::StreamWriter&)> body;
    std::string message;
    bool written = false;  // the written form
  };
  // How the malformed maps fail: 2^18 + 1 is a count with no shifts behind it. In {2, 0x40, 0x02,
  // 0x00, 0x04} the second distance is 0, which repeats address 0x40. Three distances of 2^63 - 1
  // add up to 2^64 - 2 after two and pass 2^64 at the third. Nine varint bytes of seven bits hold
  // 63 bits, and the tenth goes beyond them.
  const std::vector<Case> cases{
      {"addcode with no codemap", "game.exe", [](auto& w) { w.addcode(Bytes(16, 0)); },
       "patch file damaged: addcode without a codemap\n"},
      {"addcode after the mapped source was closed", "game.exe",
       [&map](auto& w) {
         // The map lasts only as long as its source is open: opening the same file again doesn't
         // bring it back. The reopened source is the one that `update` closes.
         w.codemap(map);
         w.closesource();
         w.opensource("game.exe");
         w.addcode(Bytes(16, 0));
       },
       "patch file damaged: addcode without a codemap\n"},
      {"codemap of no shifts", "game.exe", raw_map({0x00}), malformed},
      {"codemap of 2^18 + 1 shifts", "game.exe", raw_map(varint((1u << 18) + 1)), malformed},
      {"codemap with a shift at the address before it", "game.exe", raw_map({0x02, 0x40, 0x02, 0x00, 0x04}), malformed},
      {"codemap addresses past 2^64", "game.exe",
       raw_map(joined({{0x03}, varint(INT64_MAX), {0x00}, varint(INT64_MAX), {0x00}, varint(INT64_MAX), {0x00}})),
       malformed},
      {"codemap with an address of ten bytes", "game.exe",
       raw_map({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}), malformed},
      {"codemap on a file that is no program", "notes.txt", [&map](auto& w) { w.codemap(map); },
       "patch file damaged: codemap for a file that is no program\n"},
      {"codemap with no source open", "", [&map](auto& w) { w.codemap(map); }, "source not open\n"},
      {"codemap in the written form", "game.exe", raw_map({0x01, 0x40, 0x00}), "unknown patch command\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = update(c.source, game, c.body);
    const RunResult r = run_bytes(c.written ? w.finish() : w.finish_compact());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    // The cases share one platform, so this also shows that the next case starts from the same
    // installation.
    EXPECT_EQ(snapshot(), old_);
  }
}

}  // namespace
}  // namespace velmora::applier
