#include "composer/compose/compose_stream.h"
#include "composer/inputs/input_file.h"
#include "composer/output/program_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "applier/in_memory_run.h"
#include "common/crc32.h"
#include "composer/diff/delta_shapes.h"
#include "composer/compose/edit_writer.h"
#include "composer/inputs/mapped_file.h"
#include "composer/listing/stream_check.h"
#include "stream/format/compact_format.h"
#include "stream/format/program_layout.h"
#include "stream/reader/stream_decoder.h"

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;

class ComposerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "composer_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& name, const std::vector<std::uint8_t>& content) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
    return p;
  }

  ScriptFile patched(const std::string& name, std::size_t size = 5000) {
    const auto old = diff::code_like(size, 1);
    auto neu = old;
    neu[size / 2] ^= 1;
    return ScriptFile{.kind = ManifestFile::Kind::patched,
                      .name = name,
                      .temporary = temporary_name(name),
                      .old_path = put("old/" + name, old),
                      .new_path = put("new/" + name, neu)};
  }
  ScriptFile created(const std::string& name, std::size_t size = 100) {
    return ScriptFile{.kind = ManifestFile::Kind::created,
                      .name = name,
                      .temporary = temporary_name(name),
                      .new_path = put("new/" + name, diff::code_like(size, 2))};
  }

  // An empty script in the written form, which these cases compose; a
  // Script's own form follows kDefaultStreamForm.
  static Script written_script() {
    Script s;
    s.form = stream::StreamForm::written;
    return s;
  }

  fs::path dir_;
};

// The script's command order: title, findsource, check list in block order,
// checkspace with the room all new files need at once, the blocks, end.
TEST_F(ComposerTest, WritesTheScriptInItsOrder) {
  Script s = written_script();
  s.title = "update\n\n";
  s.findsource = FindSource{"couldn't find files to update", {"a.exe"}};
  s.files = {patched("a.exe"), created("cfg\\b.ico", 70'000), patched("c.dat", 9000)};
  const auto stream = compose_stream(s);
  std::vector<std::uint8_t> program{0x4D, 0x5A};
  program.insert(program.end(), stream.begin(), stream.end());
  const stream::DecodedStream decoded = stream::decode_program(program);
  EXPECT_TRUE(check_stream(decoded).empty());
  std::vector<std::string> control;
  for (const auto& c : decoded.commands)
    if (stream::data_kind(c.code) == stream::DataKind::none) control.emplace_back(stream::command_name(c.code));
  const std::vector<std::string> expected{"print", "findsource", "checksource", "checksource", "checkspace",
                                          "opentarget", "opensource", "closesource", "closetarget", "movefile",
                                          "print", "opentarget", "closetarget", "movefile",
                                          "opentarget", "opensource", "closesource", "closetarget", "movefile", "end"};
  EXPECT_EQ(control, expected);
  EXPECT_EQ(decoded.commands[4].longs()[0], 5000u + 70'000u + 9000u);  // staged together
  s.space = SpaceFigure::largest;
  EXPECT_EQ(stream::decode_program(std::vector<std::uint8_t>(compose_stream(s))).commands[4].longs()[0], 70'000u);
  EXPECT_EQ(decoded.commands[2].strings()[0], "a.exe");
  EXPECT_EQ(decoded.commands[3].strings()[0], "c.dat");
}

TEST_F(ComposerTest, RefusesPinsThatDoNotMatch) {
  Script s = written_script();
  s.files = {patched("a.exe")};
  s.files[0].old_size = 4999;
  EXPECT_THROW(compose_stream(s), ComposeError);
  s.files[0].old_size.reset();
  s.files[0].new_checksum = crc32(read_whole_file(s.files[0].new_path)) + 1;
  try {
    compose_stream(s);
    ADD_FAILURE();
  } catch (const ComposeError& e) {
    EXPECT_NE(std::string(e.what()).find("checksum"), std::string::npos) << e.what();
  }
  s.files[0].new_checksum = crc32(read_whole_file(s.files[0].new_path));
  EXPECT_NO_THROW(compose_stream(s));
}

// Every limit of the applier's buffers and texts, and every unsafe name, is
// refused before a program is written.
TEST_F(ComposerTest, RefusesEachLimit) {
  struct Case {
    std::string what;
    std::function<void(Script&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"string of 128", [](Script& s) { s.title = std::string(128, 't'); }, "more than 127"},
      {"print of 100", [](Script& s) { s.title = std::string(100, 't'); }, "more than 99"},
      {"findsource message of 80", [](Script& s) { s.findsource = FindSource{std::string(80, 'm'), {"a.exe"}}; }, "more than 79"},
      {"findsource message with %", [](Script& s) { s.findsource = FindSource{"100% missing", {"a.exe"}}; }, "\"%\""},
      {"four findsource names", [](Script& s) { s.findsource = FindSource{"m", {"a", "b", "c", "d"}}; }, "more than 3"},
      {"checksource name and size over 26", [this](Script& s) { s.files = {patched("abcdefghijklmnopqrstuv.exe")}; }, "more than 26"},
      {"opentarget name over 59",
       [this](Script& s) { s.files = {created(std::string(56, 'n') + ".txt")}; }, "more than 59"},
      {"movefile target over 79",
       [this](Script& s) { s.files = {created(std::string(70, 'd') + "\\abc\\x.txt")}; }, "more than 79"},
      {"absolute name", [this](Script& s) { s.files = {created("x.txt")}; s.files[0].name = "/x.txt"; }, "absolute"},
      {"drive prefix", [this](Script& s) { s.files = {created("x.txt")}; s.files[0].name = "c:x.txt"; }, "drive"},
      {"climbing name", [this](Script& s) { s.files = {created("x.txt")}; s.files[0].name = "..\\x.txt"; }, "climbs"},
      {"findsource name climbing", [](Script& s) { s.findsource = FindSource{"m", {"../a.exe"}}; }, "climbs"},
      // Sparse files, refused by their size before they are read.
      {"old version of 2 GiB", [](Script& s) { fs::resize_file(s.files[0].old_path, std::uintmax_t{1} << 31); },
       "the old version has 2 GiB or more"},
      {"new version of 2 GiB", [](Script& s) { fs::resize_file(s.files[0].new_path, std::uintmax_t{1} << 31); },
       "the new version has 2 GiB or more, past the written form's limit of 2 GiB (--written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script s = written_script();
    s.files = {patched("a.exe")};
    c.change(s);
    try {
      compose_stream(s);
      ADD_FAILURE() << "composed";
    } catch (const ComposeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// The check runs the applier's own interpreter on the installation's
// directories: where one of them is a link, the applier would refuse to
// write through it, and so the stream is refused.
TEST_F(ComposerTest, ChecksEachStreamWithTheApplierItself) {
  Script s = written_script();
  s.files = {created("cfg/nolt")};
  s.installation = dir_ / "old";
  fs::create_directories(dir_ / "old" / "real");
  EXPECT_NO_THROW(compose_stream(s));  // the applier makes cfg
  fs::create_directory_symlink(dir_ / "old" / "real", dir_ / "old" / "cfg");
  try {
    compose_stream(s);
    ADD_FAILURE() << "composed";
  } catch (const ComposeError& e) {
    EXPECT_NE(std::string(e.what()).find("the name cfg/nolt leaves the current directory"), std::string::npos)
        << e.what();
  }
}

// Removals and modes are revision 2's: a compact script that needs them
// takes it, removals right after checkspace and each mode right after its
// opentarget, and the proof finds the removed files gone. A script whose
// bits don't change keeps revision 1's bytes.
TEST_F(ComposerTest, RemovalsAndModesTakeRevision2) {
  Script s;
  s.files = {patched("bin\\game"), created("bin\\tool")};
  s.files[0].old_executable = s.files[0].new_executable = true;
  s.files[1].new_executable = false;
  const auto decode = [](const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> program = applier::in_memory_program({});
    program.insert(program.end(), stream.begin(), stream.end());
    return stream::decode_program(program);
  };
  EXPECT_EQ(decode(compose_stream(s)).version, stream::kCompactVersion);

  s.files[0].new_executable = false;
  s.files[1].new_executable = true;
  s.removed = {"docs\\readme-1.0.txt", "obsolete.dat"};
  const stream::DecodedStream decoded = decode(compose_stream(s));
  EXPECT_EQ(decoded.version, stream::kCompactVersion2);
  EXPECT_TRUE(check_stream(decoded).empty());
  std::vector<std::string> control;
  for (const auto& c : decoded.commands)
    if (stream::data_kind(c.code) == stream::DataKind::none)
      control.push_back(std::string(stream::compact_command_name(c.code)) +
                        (c.code == stream::kSetMode ? " " + std::to_string(c.longs()[0]) : ""));
  const std::vector<std::string> expected{"checksource", "checkspace", "removefile", "removefile", "opentarget",
                                          "setmode 0", "opensource", "closesource", "closetarget", "movefile",
                                          "print", "opentarget", "setmode 1", "closetarget", "movefile", "end"};
  EXPECT_EQ(control, expected);
}

// Counts, seeks and offsets past 32 bits go through the edit writer and
// come back out of the decoder whole. The versions are sparse files of
// 5 GiB, mapped: only the pages that an edit's bytes lie on are read.
// Both edit writers: the one of a file built from its own old version, and
// the one of a tree's file built from several old files laid end to end.
TEST_F(ComposerTest, EditsPast4GiBKeepTheirNumbers) {
  constexpr std::uint64_t kSize = std::uint64_t{5} << 30;
  constexpr auto kLast = static_cast<std::int64_t>(kSize);
  for (const char* name : {"old.pak", "new.pak"}) {
    std::ofstream(dir_ / name).put('x');
    fs::resize_file(dir_ / name, kSize);
  }
  const MappedFile old(dir_ / "old.pak"), neu(dir_ / "new.pak");
  const std::vector<std::uint8_t> small(64, 'y');
  using Kind = diff::DeltaEdit::Kind;
  struct Case {
    const char* what;
    std::function<void(stream::StreamWriter&)> write;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one old file",
       [&](stream::StreamWriter& w) {
         const std::vector<diff::DeltaEdit> edits{
             {Kind::copy, kLast - 16, 0},
             {Kind::add, 8, kSize - 16},
             {Kind::seek, -(kLast - 100), 0},
             {Kind::insert, 8, kSize - 8},
         };
         w.opensource("old.pak");
         write_edits(w, edits, old.bytes(), neu.bytes());
         w.closesource();
       },
       {"opensource 0", "copylong 5368709104", "addlong 8", "backfar 5368709020", "insertlong 8", "closesource 0"}},
      // small.pak (64 bytes), then old.pak from 64 on.
      {"two old files",
       [&](stream::StreamWriter& w) {
         const std::vector<diff::DeltaEdit> edits{
             {Kind::seek, 64, 0},
             {Kind::copy, kLast - 16, 0},
             {Kind::add, 8, kSize - 16},
             {Kind::seek, -(kLast - 100), 0},  // old.pak's byte 92
             {Kind::copy, 8, 0},
             {Kind::seek, -(64 + 100), 0},
             {Kind::copy, 16, 0},
             {Kind::insert, 8, kSize - 8},
         };
         const EditSource sources[] = {{"small.pak", small}, {"old.pak", old.bytes()}};
         write_edits_across(w, edits, sources, neu.bytes());
       },
       {"opensource 0", "copylong 5368709104", "addlong 8", "backfar 5368709020", "copylong 8", "closesource 0",
        "opensource 0", "copylong 16", "insertlong 8", "closesource 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
    w.opentarget("new.$$$", kSize);
    c.write(w);
    w.closetarget(kSize, 0);
    w.end();
    const std::vector<std::uint8_t> stream = w.finish_compact();
    std::vector<std::uint8_t> program = applier::in_memory_program({});
    program.insert(program.end(), stream.begin(), stream.end());
    const stream::DecodedStream decoded = stream::decode_program(program);
    std::vector<std::string> seen;
    for (const auto& command : decoded.commands)
      seen.push_back(std::string(stream::compact_command_name(command.code)) + " " +
                     std::to_string(command.code == static_cast<std::uint8_t>(stream::Command::opentarget)
                                        ? command.longs().at(0)
                                        : command.count));
    std::vector<std::string> expected{"opentarget 5368709120"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.insert(expected.end(), {"closetarget 0", "end 0"});
    EXPECT_EQ(seen, expected);
  }
}

// The written form has no removals and no modes: such a script is refused
// before any file is read (here the new files are missing).
TEST_F(ComposerTest, WrittenFormRefusesRemovalsAndModes) {
  const std::vector<std::pair<std::string, std::function<void(Script&)>>> cases{
      {"removals", [](Script& s) { s.removed = {"a.dat", "b.dat"}; }},
      {"a mode", [](Script& s) { s.files[0].new_executable = true; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    Script s = written_script();
    s.files = {ScriptFile{
        .kind = ManifestFile::Kind::created, .name = "tool", .temporary = "tool.$$$", .new_path = dir_ / "missing"}};
    change(s);
    try {
      compose_stream(s);
      ADD_FAILURE() << "composed";
    } catch (const ComposeError& e) {
      EXPECT_NE(std::string(e.what()).find("the written form can't"), std::string::npos) << e.what();
    }
  }
}

// A directory where a file is expected is refused by name, not by trying to
// allocate whatever size the directory reports.
// A file that can't be read is named with the system's reason.
TEST_F(ComposerTest, UnreadableFilesAreNamedWithTheReason) {
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir_, "it is a directory"},
      {dir_ / "missing.bin", "No such file or directory"},
      {dir_ / "missing" / "game.bin", "No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    try {
      read_whole_file(path);
      ADD_FAILURE() << "read " << path;
    } catch (const ComposeError& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ": can't be read: " + reason);
    }
  }
}

TEST_F(ComposerTest, ProgramIsImageThenStreamAndNeverHalfWritten) {
  const auto bare = applier::in_memory_program({});
  const auto image = put("applier", bare);
  const std::vector<std::uint8_t> stream{1, 2, 3};
  write_program(image, stream, dir_ / "prog");
  std::vector<std::uint8_t> expected = bare;
  expected.insert(expected.end(), stream.begin(), stream.end());
  EXPECT_EQ(read_whole_file(dir_ / "prog"), expected);
  EXPECT_TRUE((fs::status(dir_ / "prog").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_THROW(write_program(dir_ / "missing", stream, dir_ / "prog2"), ComposeError);
  EXPECT_THROW(write_program(image, stream, dir_ / "no" / "such" / "dir" / "prog"), ComposeError);
  EXPECT_FALSE(fs::exists(dir_ / "prog2"));
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir_)) leftovers += e.path().filename().string().starts_with(".");
  EXPECT_EQ(leftovers, 0u);
}

// The applier finds its stream where its image ends, so mkpatch appends
// only to a bare image: not to a patch program, nor to a file that is no
// image at all.
TEST_F(ComposerTest, AppendsOnlyToABareImage) {
  const std::vector<std::uint8_t> stream{1, 2, 3};
  std::vector<std::uint8_t> program = applier::in_memory_program({});
  program.insert(program.end(), stream.begin(), stream.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> image;
    std::string why;
  } cases[] = {
      {"a patch program", program, "3 bytes follow its image"},
      {"no image", {'I', 'M', 'G'}, "its program image is of an unknown kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      write_program(put("applier", c.image), stream, dir_ / "prog");
      ADD_FAILURE() << "no error";
    } catch (const ComposeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "prog"));
  }
}

}  // namespace
}  // namespace velmora::composer
