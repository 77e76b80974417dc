// The applier_fuzz seed that leads the fuzzer into the program-aware
// commands: on the fuzzer's installation it maps the small program and
// rebuilds it through predicted adds, a copy between them. Run with
// VELMORA_WRITE_FUZZ_SEEDS=1 to write the seed anew from its recipe here
// (after a change to the commands or the installation's program).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "applier/in_memory_run.h"
#include "common/crc32.h"
#include "fuzz/installation.h"
#include "stream/code/code_predictor.h"
#include "stream/format/compact_format.h"
#include "stream/reader/stream_decoder.h"
#include "stream/writer/stream_writer.h"

namespace velmora::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kSeedPath = std::string(VELMORA_FUZZ_SEEDS_DIR) + "/applier_fuzz/compact_code";

// The map: the first function 16 bytes on, the second 16 back, .data 32 on.
const stream::code::AddressMap kMap({{kFirstFunction, 16}, {kSecondFunction, -16}, {kDataAddress, 32}});
// The copy between the two predicted adds: the conditional jump's opcode
// and field, which the first add stops short of.
constexpr std::uint64_t kCopyAt = 0x150, kCopyEnd = 0x158;
// The one byte the new program has other than predicted.
constexpr std::uint64_t kChangedAt = kDataAt + 5;

// The small program's stretch predicted through kMap.
Bytes predicted(const Bytes& old, std::uint64_t begin, std::uint64_t end) {
  stream::ProgramSpan file(old);
  const auto view = stream::code::read_program_view(file);
  EXPECT_TRUE(view.has_value());
  Bytes out(static_cast<std::size_t>(end - begin));
  if (view) stream::code::predict_stretch(*view, kMap, old, begin, end, out.data());
  return out;
}

// prog.exe as the seed leaves it.
Bytes rebuilt_program() {
  const Bytes old = small_program();
  Bytes neu = predicted(old, 0, kCopyAt);
  neu.insert(neu.end(), old.begin() + kCopyAt, old.begin() + kCopyEnd);
  const Bytes rest = predicted(old, kCopyEnd, old.size());
  neu.insert(neu.end(), rest.begin(), rest.end());
  neu[kChangedAt] ^= 0x40;
  return neu;
}

// The compact stream of what `w` holds with every section stored, so that
// a mutation of an operand or a difference reaches its command (once the
// fuzzer has matched the section's checksum to it).
Bytes stored_compact(const stream::StreamWriter& w) {
  const Bytes differences = w.differences_section();
  const std::array<std::span<const std::uint8_t>, stream::kSectionCount> sections{w.commands(), w.operands(), differences,
                                                                                 w.literals()};
  Bytes out{stream::kCompactVersion};
  for (const auto& plain : sections)
    stream::put_section_header({plain.size(), plain.size(), crc32(plain), stream::Method::stored, {}}, out);
  for (const auto& plain : sections) out.insert(out.end(), plain.begin(), plain.end());
  const auto data_length = static_cast<std::uint32_t>(out.size());
  out.push_back(stream::kCompactMark);
  const auto trailer = stream::trailer_bytes({1, data_length});
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// The seed: the compact stream that rebuilds prog.exe with a map, an
// addcode, a copy and another addcode.
Bytes code_seed() {
  const Bytes old = small_program(), neu = rebuilt_program();
  Bytes differences(old.size() - kCopyEnd, 0);
  differences[kChangedAt - kCopyEnd] = 0x40;
  stream::StreamWriter w;
  w.opentarget("prog.$$$", neu.size());
  w.opensource("prog.exe");
  w.codemap(kMap);
  w.addcode(Bytes(kCopyAt, 0));
  w.copy(kCopyEnd - kCopyAt);
  w.addcode(differences);
  w.closesource();
  w.closetarget(neu.size(), crc32(neu));
  w.movefile("prog.$$$", "prog.exe");
  w.end();
  return stored_compact(w);
}

TEST(ApplierFuzzSeeds, TheCodeSeedMapsAndRebuildsTheInstallationsProgram) {
  if (std::getenv("VELMORA_WRITE_FUZZ_SEEDS") != nullptr) {
    const Bytes seed = code_seed();
    std::ofstream(kSeedPath, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()),
                                                     static_cast<std::streamsize>(seed.size()));
  }
  std::ifstream file(kSeedPath, std::ios::binary);
  const Bytes seed{std::istreambuf_iterator<char>(file), {}};
  ASSERT_FALSE(seed.empty()) << kSeedPath;

  Bytes program = applier::in_memory_program({});
  program.insert(program.end(), seed.begin(), seed.end());
  std::size_t maps = 0, adds = 0;
  for (const stream::DecodedCommand& c : stream::decode_program(program).commands) {
    maps += c.code == stream::kCodeMap;
    adds += c.code == stream::kAddCode;
  }
  EXPECT_EQ(maps, 1u);
  EXPECT_EQ(adds, 2u);

  applier::MemoryPlatform platform("patch.bin");
  add_installation(platform);
  ASSERT_EQ(applier::apply_in_memory(platform, seed), 0) << platform.err;
  const Bytes neu = *platform.file("prog.exe");
  EXPECT_EQ(neu, rebuilt_program());
  // What the map moved: the call from the first function to the second,
  // now 32 bytes nearer; the RIP-relative load of .data, 16 bytes further;
  // the relocated pointer to the second function.
  const auto field = [&neu](std::size_t at) {
    return static_cast<std::uint32_t>(neu[at] | neu[at + 1] << 8 | neu[at + 2] << 16 | neu[at + 3] << 24);
  };
  EXPECT_EQ(field(0x145), static_cast<std::uint32_t>(kSecondFunction - 0x149 - 32));
  EXPECT_EQ(field(0x14C), kDataAddress - 0x150 + 16);
  EXPECT_EQ(field(kDataAt), kSecondFunction - 16);
}

}  // namespace
}  // namespace velmora::fuzz
