/*
 * Tests check_stream on small streams that are written with StreamWriter, decoded again and then
 * checked. Two script builders give a well-formed stream by default, and a case changes their
 * parts before the script is built, so the problem found first can be traced to that change.
 * Further tests call the name functions directly, and the last one damages a whole program at
 * random and gives it to the decoder, the checker and the applier.
 */
#include "composer/listing/stream_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "applier/in_memory_run.h"
#include "common/crc32.h"
#include "stream/format/compact_format.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A well-formed script: title, findsource, one patched file ("abcdef" from
// "abcxyzdef"), one created file. `data` writes the patched file's data
// commands; `tweak` may write extra commands just before `end`.
struct ScriptParts {
  // Takes "abc", passes over "xyz" and takes "def": 6 bytes written, with the position ending at
  // 9, exactly the old file's size.
  std::function<void(stream::StreamWriter&)> data = [](stream::StreamWriter& w) {
    w.copy(3);
    w.seek(3);
    w.copy(3);
  };
  // The larger of the two new files, 6 and 3 bytes. Their sum, 9, would pass as well.
  std::uint32_t space = 6;
  std::string temporary = "game.$$$";
  // Goes to opentarget alone; closetarget keeps its 6, so another value here makes the two
  // disagree.
  std::uint32_t target_size = 6;
  std::string created_print = "creating cfg\\new.txt ... ";
  bool insert_in_created = true;
};

// Builds the script from its parts. What isn't taken from them stays fixed, so a changed part
// stands against correct sizes, checksums and names in the rest.
stream::DecodedStream script(const ScriptParts& p = {}) {
  const auto neu = bytes("abcdef");
  stream::StreamWriter w;
  // With findsource behind it, this print is read as the title and not as the start of a created
  // file's block.
  w.print("update\n\n");
  const std::vector<std::string> names{"game.dat"};
  w.findsource("couldn't find files to update", names);
  // Old size and checksum, then new size and checksum; the last two must equal what closetarget
  // gives for this file.
  w.checksource("game.dat", 9, crc32(bytes("abcxyzdef")), 6, crc32(neu));
  w.checkspace(p.space);
  w.opentarget(p.temporary, p.target_size);
  w.opensource("game.dat");
  p.data(w);
  w.closesource();
  w.closetarget(6, crc32(neu));
  w.movefile(p.temporary, "game.dat");
  w.print(p.created_print);
  w.opentarget("new.$$$", 3);
  // The copy also writes 3 bytes, so the block's size still fits and the kind of command is the
  // only thing wrong.
  if (p.insert_in_created) w.insert(bytes("abc"));
  else w.copy(3);
  w.closetarget(3, crc32(bytes("abc")));
  w.movefile("new.$$$", "cfg\\new.txt");
  w.end();
  return stream::decode_sections(w.data(), w.commands());
}

TEST(StreamCheck, WellFormedScriptPasses) {
  // The message is evaluated only when the expectation fails, so front() isn't called on an empty
  // list.
  const auto problems = check_stream(script());
  EXPECT_TRUE(problems.empty()) << problems.front();
}

struct RuleCase {
  std::string what;
  std::function<void(ScriptParts&)> change;
  std::string expected;  // a part of the one problem reported
};

TEST(StreamCheck, EachBrokenRuleIsReported) {
  // A case may break more than one rule, so the first problem is the one compared. Seeks of -1 and
  // 7 are reported for leaving the file's start, then for standing together, and then because the
  // block writes nothing.
  const std::vector<RuleCase> cases{
      {"two seeks together", [](ScriptParts& p) { p.data = [](stream::StreamWriter& w) { w.copy(3); w.seek(1); w.seek(2); w.copy(3); }; },
       "two seeks"},
      {"copies that are not split pieces", [](ScriptParts& p) { p.data = [](stream::StreamWriter& w) { w.copy(3); w.seek(3); w.copy(1); w.copy(2); }; },
       "not a full split piece"},
      {"far seek for a short distance",
       [](ScriptParts& p) {
         p.data = [](stream::StreamWriter& w) {
           w.copy(3);
           // Written raw, because seek(3) takes the counted form, as the well-formed script shows.
           w.raw_command(stream::Command::skipfar);
           w.raw_long(3);
           w.copy(3);
         };
       },
       "counted seek"},
      {"copy past the old file", [](ScriptParts& p) { p.data = [](stream::StreamWriter& w) { w.copy(3); w.seek(4); w.copy(3); }; },
       "past the end"},
      {"seek before the start", [](ScriptParts& p) { p.data = [](stream::StreamWriter& w) { w.seek(-1); w.seek(7); }; }, "before its start"},
      {"space below the largest file", [](ScriptParts& p) { p.space = 5; }, "the new files need 9 at once, the largest alone 6"},
      {"temporary name off the rule", [](ScriptParts& p) { p.temporary = "tmp.$$$"; }, "temporary name"},
      {"opentarget size differs", [](ScriptParts& p) { p.target_size = 7; }, "differs from closetarget"},
      {"writes too few bytes", [](ScriptParts& p) { p.data = [](stream::StreamWriter& w) { w.copy(3); w.seek(3); w.copy(2); }; },
       "writes 5 bytes"},
      {"created block without its print", [](ScriptParts& p) { p.created_print = "making new.txt"; }, "\"creating cfg\\\\new.txt ... \""},
      {"created block copies", [](ScriptParts& p) { p.insert_in_created = false; }, "only inserts"},
      {"a target under a staged name", [](ScriptParts& p) { p.temporary = "_NEW0.$$$"; },
       "names \"_NEW0.$$$\", a name the applier's commit keeps for its own files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptParts parts;
    c.change(parts);
    const auto problems = check_stream(script(parts));
    // Stops the test here when nothing was reported, before front() is used.
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.front().find(c.expected), std::string::npos) << problems.front();
  }
}

// One command carries at most one split piece: copies 65,535 bytes, inserts
// and replaces 65,536; a longer count is a run that was not split.
TEST(StreamCheck, RunsLongerThanOnePieceAreReported) {
  // One byte more than a full literal piece. The span of its first 65,536 bytes below is exactly
  // one.
  const std::vector<std::uint8_t> literal(65'537, 'x');
  // The count is given directly, so that the whole run stands in one command.
  const std::vector<std::pair<std::string, std::function<void(stream::StreamWriter&)>>> cases{
      {"copy of 65,536", [](stream::StreamWriter& w) { w.counted(stream::Edit::copy, 65'536); }},
      {"insert of 65,537", [&](stream::StreamWriter& w) { w.counted(stream::Edit::insert, 65'537); w.raw_bytes(literal); }},
      {"replace of 65,537", [&](stream::StreamWriter& w) { w.counted(stream::Edit::replace, 65'537); w.raw_bytes(literal); }},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    ScriptParts parts;
    parts.data = data;
    const auto problems = check_stream(script(parts));
    // Searches the whole list: a copy of 65,536 bytes also runs past the 9 bytes of the old file,
    // and that is reported first.
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(),
                            [](const std::string& p) { return p.find("longer than one split piece") != std::string::npos; }));
  }
  ScriptParts whole;  // full pieces are fine
  // The block's size is still wrong with this data, so the test asks only that no problem speaks
  // of split pieces.
  whole.data = [&](stream::StreamWriter& w) { w.replace(std::span(literal).first(65'536)); };
  for (const auto& p : check_stream(script(whole))) EXPECT_EQ(p.find("split piece"), std::string::npos) << p;
}

// A revision 2 script that removes files and sets modes: a patched file
// ("abcdef" from "abcxyzdef") and a created one, each with a setmode right
// after its opentarget where `patched_mode`/`created_mode` ask for one.
struct Revision2Parts {
  std::vector<std::string> removals{"old.dat", "docs\\readme.txt"};
  std::vector<std::string> late_removals;  // before end, out of the preamble
  // The two defaults cover both modes that are allowed, the executable bit here and none for the
  // created file. An empty optional leaves the setmode out.
  std::optional<std::uint8_t> patched_mode = stream::kModeExecutable;
  std::optional<std::uint8_t> created_mode = 0;
  bool mode_after_data = false;  // the patched file's setmode after its data commands
};

// Builds the revision 2 script. It has neither a title nor a findsource, both of which are
// optional.
stream::DecodedStream revision2_script(const Revision2Parts& p) {
  const auto neu = bytes("abcdef");
  stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
  w.checksource("game.dat", 9, crc32(bytes("abcxyzdef")), 6, crc32(neu));
  // The sum of the new sizes, 6 + 3, where the other script asks for the largest alone; between
  // them both accepted amounts are covered.
  w.checkspace(9);
  for (const std::string& name : p.removals) w.removefile(name);
  w.opentarget("game.$$$", 6);
  if (p.patched_mode && !p.mode_after_data) w.setmode(*p.patched_mode);
  w.opensource("game.dat");
  w.copy(3);
  w.seek(3);
  w.copy(3);
  // Here the setmode ends the run of data commands, so the checker meets it where it expects
  // closesource.
  if (p.patched_mode && p.mode_after_data) w.setmode(*p.patched_mode);
  w.closesource();
  w.closetarget(6, crc32(neu));
  w.movefile("game.$$$", "game.dat");
  w.print("creating bin\\tool ... ");
  w.opentarget("tool.$$$", 3);
  if (p.created_mode) w.setmode(*p.created_mode);
  w.insert(bytes("abc"));
  w.closetarget(3, crc32(bytes("abc")));
  w.movefile("tool.$$$", "bin\\tool");
  for (const std::string& name : p.late_removals) w.removefile(name);
  w.end();
  return stream::decode_compact_sections(w.commands(), w.operands(), w.differences_section(), w.literals(),
                                 stream::kCompactVersion2);
}

// Removals stand in the preamble, each an installation file's name once and
// none that a block writes; a mode is the executable bit or none, set right
// after its target is opened.
TEST(StreamCheck, RemovalsAndModesKeepTheirPlaces) {
  const auto good = check_stream(revision2_script({}));
  EXPECT_TRUE(good.empty()) << good.front();
  // The index 17 in one case counts from 0 with a single removal in the preamble: checksource,
  // checkspace and removefile are 0 to 2, the patched block is 3 to 11, and the created block runs
  // from its print at 12 to its movefile at 17.
  const struct {
    std::string what;
    std::function<void(Revision2Parts&)> change;
    std::string expected;  // a part of the one problem reported
  } cases[] = {
      {"a removal after the blocks", [](Revision2Parts& p) { p.late_removals = {"late.dat"}; },
       "a removal stands in the preamble"},
      {"a temporary name", [](Revision2Parts& p) { p.removals = {"game.$$$"}; }, "removes the temporary name \"game.$$$\""},
      {"a name twice, in another case", [](Revision2Parts& p) { p.removals = {"docs/readme.txt", "DOCS\\README.TXT"}; },
       "removes \"DOCS\\\\README.TXT\" a second time"},
      {"a file a block puts in place", [](Revision2Parts& p) { p.removals = {"BIN/Tool"}; },
       "removes \"BIN/Tool\", which command 17 puts in place"},
      {"a climbing name", [](Revision2Parts& p) { p.removals = {"..\\x.dat"}; }, "climbs"},
      {"the journal's name", [](Revision2Parts& p) { p.removals = {"_patch.jnl"}; }, "names \"_patch.jnl\""},
      {"mode bits besides the executable bit", [](Revision2Parts& p) { p.patched_mode = 0x03; },
       "mode bits 03 other than the executable bit"},
      {"a mode after the data", [](Revision2Parts& p) { p.mode_after_data = true; }, "needs closesource, found setmode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Revision2Parts parts;
    c.change(parts);
    const auto problems = check_stream(revision2_script(parts));
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems.front().find(c.expected), std::string::npos) << problems.front();
  }
}

TEST(StreamCheck, SectionsMustEndWithTheScript) {
  const stream::DecodedStream good = script();
  std::vector<std::uint8_t> data = good.data, commands = good.command_section;
  // A data byte behind the last operand. The commands are unchanged, so this is the only problem.
  data.push_back(0x55);
  EXPECT_NE(check_stream(stream::decode_sections(data, good.command_section)).front().find("no command reads"), std::string::npos);
  // A command byte behind end, with the data section whole again.
  commands.push_back(0x05);
  EXPECT_NE(check_stream(stream::decode_sections(good.data, commands)).front().find("after end"), std::string::npos);
}

TEST(StreamCheck, NamesAndTemporaryNames) {
  // Covers the empty name, both slashes at the start, a drive with and without a slash, and ".."
  // as the first or a later part.
  for (std::string_view bad : {"", "/etc/passwd", "\\dos\\x", "c:game.dat", "C:\\x", "..", "../x", "a/../../x", "a\\..\\x"})
    EXPECT_TRUE(name_problem(bad).has_value()) << bad;
  // Two dots climb only when they are the whole part, so "..x" and "x.." are accepted, as is a
  // part that begins with one dot.
  for (std::string_view good : {"game.dat", "cfg\\vx7700.ico", "iff/256/gamopts.lbm", "..x", "x..", "a/.b"})
    EXPECT_FALSE(name_problem(good).has_value()) << good;
  EXPECT_EQ(temporary_name("_vx7700.exe"), "_vx7700.$$$");
  // A name without an extension is kept whole before the new ending.
  EXPECT_EQ(temporary_name("cfg/nolt"), "nolt.$$$");
  EXPECT_EQ(temporary_name("cfg\\vx7700.ico"), "vx7700.$$$");
  EXPECT_EQ(temporary_name("iff/256/gamopts.lbm"), "gamopts.$$$");
}

// The commit's own names: a new file's staged name and an old file's backup
// in any directory, the journal and its draft in the current one, in any
// letter case. A stream that moves a file to one is refused.
TEST(StreamCheck, TheCommitsOwnNamesAreNoStreamsNames) {
  // Staged names and backups match in subdirectories too, and letter case makes no difference.
  for (std::string_view own : {"_old0.$$$", "_NEW12.$$$", "lib\\_old3.$$$", "a/b/_new0.$$$", "_patch.jnl", "_PATCH.JN$"})
    EXPECT_TRUE(stream::is_commit_name(own)) << own;
  // Near misses: no number, something other than digits in its place, text before or after the
  // pattern, and the journal's name inside a directory.
  for (std::string_view other : {"_old.$$$", "_oldx.$$$", "x_old0.$$$", "_old0.$$", "_old0.$$$.bak", "lib/_patch.jnl", "_patch.jnl2"})
    EXPECT_FALSE(stream::is_commit_name(other)) << other;

  // This stream has no preamble and no print, so its structure is broken as well. The name still
  // comes first, because limits are checked before structure.
  stream::StreamWriter w;
  w.opentarget("b.$$$", 4);
  w.insert(bytes("kept"));
  w.closetarget(4, crc32(bytes("kept")));
  w.movefile("b.$$$", "_old0.$$$");
  w.end();
  const auto problems = check_stream(stream::decode_sections(w.data(), w.commands()));
  ASSERT_FALSE(problems.empty());
  // Counted from 0, the commands are opentarget, insert, closetarget and movefile, so the bad name
  // stands in command 3.
  EXPECT_EQ(problems.front(), "command 3 (movefile): names \"_old0.$$$\", a name the applier's commit keeps for its own files");
}

// Damaged programs (bytes flipped anywhere, sections cut) are either refused
// by the decoder or decoded and checked, never read out of bounds, and the
// applier ends every one of them with its status 0 or 255.
TEST(StreamCheck, DamagedProgramsAreCheckedCleanly) {
  const stream::DecodedStream good = script();
  // The program is laid out as data section, command section and trailer, with no image in front.
  std::vector<std::uint8_t> program(good.data);
  program.insert(program.end(), good.command_section.begin(), good.command_section.end());
  const auto trailer = stream::trailer_bytes({static_cast<std::uint32_t>(good.command_section.size()),
                                              static_cast<std::uint32_t>(good.data.size())});
  program.insert(program.end(), trailer.begin(), trailer.end());
  // A fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::uint32_t seed = 1;
  // A linear congruential generator whose unsigned arithmetic wraps at 2^32. The low 8 bits are
  // dropped because they repeat after short periods.
  auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u, seed >> 8; };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> damaged = program;
    // Changes one to three bytes, depending on the round. A position may be hit twice, and a new
    // byte may equal the old one.
    for (int k = 0; k < 1 + round % 3; ++k) damaged[next() % damaged.size()] = static_cast<std::uint8_t>(next());
    // Every fifth round also cuts the program, to a length between 0 and one byte less than the
    // whole.
    if (round % 5 == 0) damaged.resize(next() % damaged.size());
    // A StreamError is an accepted outcome. An exception of another type would leave the test body
    // and fail it.
    try {
      check_stream(stream::decode_program(damaged));
    } catch (const stream::StreamError&) {
    }
    // A new platform for each round, so the old file is in place whatever the round before did.
    applier::MemoryPlatform platform;
    platform.add_file("game.dat", bytes("abcxyzdef"));
    // Runs on the same damaged bytes whether or not the decoder refused them.
    const int status = applier::apply_in_memory(platform, damaged);
    EXPECT_TRUE(status == 0 || status == 255) << status;
  }
}

}  // namespace
}  // namespace velmora::composer
