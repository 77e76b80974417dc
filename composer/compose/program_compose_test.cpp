// Programs composed as code: a release of an x86 or x86-64 program, ELF or
// PE, goes into the stream with its address map and predicted adds, comes
// out of the applier byte for byte, and codes smaller than its byte diff;
// a file the view can't read goes in as bytes and comes out the same.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "applier/in_memory_run.h"
#include "composer/compose/compose_stream.h"
#include "composer/compose/edit_writer.h"
#include "composer/diff/code_plan.h"
#include "composer/diff/delta_shapes.h"
#include "composer/listing/stream_check.h"
#include "stream/code/testing/test_programs.h"
#include "stream/format/compact_format.h"
#include "stream/reader/stream_decoder.h"

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;
namespace programs = stream::code::testing;
using Bytes = std::vector<std::uint8_t>;
using programs::Container;
using programs::ProgramShape;

using programs::kContainers;

struct Change {
  std::string name;
  std::function<ProgramShape(const ProgramShape&)> apply;
};

const Change kChanges[] = {
    {"function inserted", [](const ProgramShape& s) { return programs::with_function_inserted(s, 31, 5); }},
    {"function removed", [](const ProgramShape& s) { return programs::with_function_removed(s, 12); }},
    {"function moved", [](const ProgramShape& s) { return programs::with_function_moved(s, 3, 70); }},
    {"data grown", [](const ProgramShape& s) { return programs::with_data_grown(s, 1, 120); }},
};

// What a composed stream carries of the program-aware commands, and its
// revision.
struct CodeCommands {
  std::size_t maps = 0, adds = 0;
  std::uint8_t version = 0;
};

CodeCommands code_commands(const Bytes& stream) {
  Bytes program = applier::in_memory_program({});
  program.insert(program.end(), stream.begin(), stream.end());
  const stream::DecodedStream decoded = stream::decode_program(program);
  EXPECT_TRUE(check_stream(decoded).empty());
  CodeCommands found;
  found.version = decoded.version;
  for (const stream::DecodedCommand& c : decoded.commands) {
    found.maps += c.code == stream::kCodeMap;
    found.adds += c.code == stream::kAddCode;
  }
  return found;
}

// The compact stream of one file's edits, with the program-aware commands
// when given a plan: the frame a composed stream puts around them.
std::size_t edits_stream_size(const Bytes& old, const Bytes& neu, const std::optional<diff::CodePlan>& plan) {
  const std::vector<diff::DeltaEdit> edits = diff::edits(old, neu, {}, stream::StreamForm::compact);
  stream::StreamWriter w;
  w.opentarget("game.$$$", neu.size());
  w.opensource("game.exe");
  if (plan)
    write_code_edits(w, edits, old, neu, *plan);
  else
    write_edits(w, edits, old, neu);
  w.closesource();
  w.closetarget(neu.size(), 0);
  w.movefile("game.$$$", "game.exe");
  w.end();
  return w.finish_compact().size();
}

class ProgramComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "program_compose_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& name, const Bytes& content) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
    return p;
  }

  // The compact stream that updates game.exe from `old` to `neu`, composed
  // and proved as mkpatch composes it; in revision 2 when the update makes
  // the file executable.
  Bytes compose(const Bytes& old, const Bytes& neu, bool executable = false) {
    Script s;
    s.files = {ScriptFile{.kind = ManifestFile::Kind::patched,
                          .name = "game.exe",
                          .temporary = temporary_name("game.exe"),
                          .old_path = put("old/game.exe", old),
                          .new_path = put("new/game.exe", neu)}};
    s.files[0].old_executable = false;
    s.files[0].new_executable = executable;
    return compose_stream(s);
  }

  // game.exe as the applier leaves it after `stream`, from `old`.
  static Bytes apply(const Bytes& old, const Bytes& stream) {
    applier::MemoryPlatform platform;
    platform.add_file("game.exe", old);
    EXPECT_EQ(applier::apply_in_memory(platform, stream), 0) << platform.err;
    return *platform.file("game.exe");
  }

  fs::path dir_;
};

// Each container and each release-like change, in either revision: the
// stream carries the map and predicted adds, rebuilds the new program
// exactly, and is smaller than the same edits written as plain adds (by a
// third to four fifths on these programs).
TEST_F(ProgramComposeTest, ReleasesRoundTripThroughTheProgramAwareCommands) {
  const ProgramShape shape = programs::sample_shape(100, 12);
  for (const Container c : kContainers) {
    const Bytes old = programs::build_program(c, shape);
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(programs::container_name(c)) + ", " + change.name);
      const Bytes neu = programs::build_program(c, change.apply(shape));
      const Bytes stream = compose(old, neu);
      for (const bool revision2 : {false, true}) {
        SCOPED_TRACE(revision2 ? "revision 2" : "revision 1");
        const Bytes composed = revision2 ? compose(old, neu, true) : stream;
        const CodeCommands found = code_commands(composed);
        EXPECT_EQ(found.version, revision2 ? stream::kCompactVersion2 : stream::kCompactVersion);
        EXPECT_EQ(found.maps, 1u);
        EXPECT_GE(found.adds, 1u);
        EXPECT_EQ(apply(old, composed), neu);
      }

      const auto plan = diff::plan_code(old, neu, diff::edits(old, neu, {}, stream::StreamForm::compact));
      ASSERT_TRUE(plan.has_value());
      const std::size_t plain = edits_stream_size(old, neu, std::nullopt), code = edits_stream_size(old, neu, plan);
      EXPECT_LT(code * 4, plain * 3) << "code " << code << " bytes, plain " << plain;
      EXPECT_LT(stream.size(), plain) << "the composed stream, its checks and all";
    }
  }
}

// Files the view can't read are composed as bytes, and rebuilt all the same.
TEST_F(ProgramComposeTest, FilesThatAreNoReadableProgramGoAsBytes) {
  const ProgramShape shape = programs::sample_shape(40, 3);
  const Bytes old = programs::build_program(Container::elf64, shape);
  const Bytes neu = programs::build_program(Container::elf64, kChanges[0].apply(shape));
  const auto damaged = [](Bytes b) {
    b[18] = 0xB7;  // AArch64
    return b;
  };
  Bytes data_new = diff::code_like(20'000, 4);
  data_new[5000] ^= 1;
  data_new.insert(data_new.begin() + 9000, 300, 0x90);
  struct Case {
    std::string name;
    Bytes old, neu;
  };
  const Case cases[] = {
      {"data files", diff::code_like(20'000, 4), data_new},
      {"old program's header damaged", damaged(old), neu},
      {"new program's header damaged", old, damaged(neu)},
      {"x86 program becomes x86-64", programs::build_program(Container::pe32, shape),
       programs::build_program(Container::pe64, shape)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes stream = compose(k.old, k.neu);
    const CodeCommands found = code_commands(stream);
    EXPECT_EQ(found.maps, 0u);
    EXPECT_EQ(found.adds, 0u);
    EXPECT_EQ(apply(k.old, stream), k.neu);
  }
}

}  // namespace
}  // namespace velmora::composer
