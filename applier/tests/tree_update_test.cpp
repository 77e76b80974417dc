// Whole release trees in the compact form's revision 2: files removed,
// moved, copied and built from several old files, files that take the place
// of a directory or a directory that takes the place of a file, long names
// and the executable bit; every one all or nothing under a stop at any step.
#include <algorithm>
#include <map>
#include <set>

#include "applier/journal.h"
#include "applier/tests/applier_test_fixture.h"
#include "stream/format/compact_format.h"

namespace velmora::applier {
namespace {

using Files = std::map<std::string, std::vector<std::uint8_t>>;

// A piece of a new file: `length` bytes of the old file `source` from
// `offset`, or (no source) the bytes `literal`.
struct Piece {
  std::string source;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> literal;
};

// A file the update writes, from its pieces; `mode` its setmode bits.
struct Target {
  std::string name;
  std::vector<Piece> pieces;
  std::optional<std::uint8_t> mode;
};

struct TreeCase {
  const char* what;
  Files old_files;
  std::set<std::string> old_executable;
  std::vector<std::string> removals;
  std::vector<Target> targets;
  std::set<std::string> new_executable;  // besides those kept from the old tree
  std::vector<std::string> gone_directories;
  std::vector<std::string> kept_directories;
};

Piece from(std::string source, std::size_t offset, std::size_t length) { return {std::move(source), offset, length, {}}; }
Piece text(std::string_view literal) { return {{}, 0, 0, bytes(literal)}; }

// The stream's spelling of a name: "\" between directories.
std::string dos(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

class TreeUpdateTest : public ApplierTest {
 protected:
  void arrange(const TreeCase& c) {
    platform_ = FaultyPlatform();
    for (const auto& [name, content] : c.old_files) platform_.add_file(name, content);
    for (const std::string& name : c.old_executable) platform_.set_executable(name, true);
  }

  static std::vector<std::uint8_t> content_of(const TreeCase& c, const Target& t) {
    std::vector<std::uint8_t> out;
    for (const Piece& p : t.pieces) {
      if (p.source.empty()) {
        out.insert(out.end(), p.literal.begin(), p.literal.end());
      } else {
        const auto& old = c.old_files.at(p.source);
        out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(p.offset),
                   old.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
      }
    }
    return out;
  }

  // The tree the update leaves: the old one without its removed files, with
  // every target.
  static Files new_tree(const TreeCase& c) {
    Files files = c.old_files;
    for (const std::string& name : c.removals) files.erase(name);
    for (const Target& t : c.targets) files[t.name] = content_of(c, t);
    return files;
  }

  // Checks every old file it reads or replaces, then the removals, then a
  // block per target reading its pieces from whichever old files they name.
  static std::vector<std::uint8_t> stream_of(const TreeCase& c) {
    const Files after = new_tree(c);
    stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
    for (const auto& [name, content] : c.old_files) {
      const auto now = after.find(name);
      const auto& later = now != after.end() ? now->second : content;
      w.checksource(dos(name), content.size(), crc32(content), later.size(), crc32(later));
    }
    std::uint64_t space = 0;
    for (const Target& t : c.targets) space += content_of(c, t).size();
    w.checkspace(space);
    for (const std::string& name : c.removals) w.removefile(dos(name));
    for (std::size_t k = 0; k < c.targets.size(); ++k) {
      const Target& t = c.targets[k];
      const auto content = content_of(c, t);
      // Appended, not "t" + ...: MinGW's GCC 12 sees an overlapping copy in
      // that form (a -Wrestrict false alarm).
      std::string temporary = "t";
      temporary += std::to_string(k) + ".$$$";
      w.opentarget(temporary, content.size());
      if (t.mode) w.setmode(*t.mode);
      std::string source;
      std::size_t position = 0;
      for (const Piece& p : t.pieces) {
        if (p.source.empty()) {
          w.insert(p.literal);
          continue;
        }
        if (p.source != source) {
          if (!source.empty()) w.closesource();
          w.opensource(dos(p.source));
          source = p.source;
          position = 0;
        }
        if (p.offset != position) w.seek(static_cast<std::int64_t>(p.offset) - static_cast<std::int64_t>(position));
        w.copy(p.length);
        position = p.offset + p.length;
      }
      if (!source.empty()) w.closesource();
      w.closetarget(content.size(), crc32(content));
      w.movefile(temporary, dos(t.name));
    }
    w.end();
    return w.finish_compact();
  }

  Files snapshot() const {
    Files files;
    for (const std::string& name : platform_.file_names()) files[name] = *platform_.file(name);
    return files;
  }

  // The installation holds exactly the new tree: every file's bytes, no
  // file more, the executable bits, and its directories.
  void expect_new_tree(const TreeCase& c) {
    EXPECT_EQ(snapshot(), new_tree(c));
    for (const auto& [name, content] : new_tree(c)) {
      bool executable = c.new_executable.contains(name);
      const bool written = std::ranges::any_of(c.targets, [&](const Target& t) { return t.name == name; });
      if (!written) executable = c.old_executable.contains(name);
      EXPECT_EQ(platform_.executable(name), executable) << name;
    }
    for (const std::string& d : c.gone_directories) EXPECT_FALSE(platform_.exists(d)) << d;
    for (const std::string& d : c.kept_directories) EXPECT_EQ(platform_.entry_kind(d), EntryKind::directory) << d;
  }

  void expect_old_tree(const TreeCase& c) { EXPECT_EQ(snapshot(), c.old_files); }

  // The file-changing steps of one whole run of `program` from here.
  std::uint64_t steps_of_a_run(const std::vector<std::uint8_t>& program) {
    const std::uint64_t before = platform_.steps();
    run_bytes(program);
    return platform_.steps() - before;
  }

  // Runs `program` and stops it at its `step`-th file-changing call, as a
  // kill or a power loss would. Returns whether it stopped there.
  bool stopped_at(const std::vector<std::uint8_t>& program, std::uint64_t step, bool power_loss) {
    platform_.crash_at(step);
    try {
      run_bytes(program);
    } catch (const FaultyPlatform::Crash&) {
      if (power_loss) platform_.lose_power();
      platform_.remove_file("patch.exe");
      return true;
    }
    platform_.crash_at(0);
    return false;
  }

  static std::vector<TreeCase> cases() {
    const auto a = random_bytes(5000, 1), b = random_bytes(3000, 2), c = random_bytes(4000, 3);
    const std::string deep = "node_modules/" + std::string(150, 'p') + "/dist/" + std::string(200, 'q');
    return {
        {"a removed file takes its emptied directory along, a directory still holding files stays",
         {{"keep.txt", a}, {"gone/x.dat", b}, {"logs/y.txt", c}, {"logs/z.txt", b}},
         {},
         {"gone/x.dat", "logs/z.txt"},
         {{"keep.txt", {from("keep.txt", 0, 4000), text("tail")}, {}}},
         {},
         {"gone"},
         {"logs"}},
        {"a moved file is read from its old name, which the same update removes",
         {{"a.dat", a}, {"other.dat", b}},
         {},
         {"a.dat"},
         {{"other.dat", {text("head"), from("other.dat", 0, 3000)}, {}},
          {"lib/moved/a.dat", {from("a.dat", 0, 5000)}, {}}},
         {},
         {},
         {"lib/moved"}},
        {"a copy is read from a file the update replaces earlier, as it was before",
         {{"a.dat", a}},
         {},
         {},
         {{"a.dat", {text("new start"), from("a.dat", 100, 4900)}, {}}, {"copy/a.dat", {from("a.dat", 0, 5000)}, {}}},
         {},
         {},
         {}},
        {"a file built from two old files, switching sources",
         {{"a.dat", a}, {"b.dat", b}, {"m.dat", c}},
         {},
         {},
         {{"m.dat", {from("b.dat", 1000, 2000), from("a.dat", 4000, 1000), text("|"), from("a.dat", 0, 10),
                     from("b.dat", 0, 10)},
           {}}},
         {},
         {},
         {}},
        {"a file moves into a directory whose old name was the file",
         {{"tool", a}, {"z.txt", b}},
         {},
         {"tool"},
         {{"tool/bin/tool", {from("tool", 0, 5000)}, {}}, {"z.txt", {from("z.txt", 0, 2000)}, {}}},
         {},
         {},
         {"tool/bin"}},
        {"a file takes the name of a directory the removals empty",
         {{"docs/readme.txt", a}, {"z.txt", b}},
         {},
         {"docs/readme.txt"},
         {{"docs", {from("docs/readme.txt", 0, 5000), text("!")}, {}}, {"z.txt", {from("z.txt", 0, 2000)}, {}}},
         {},
         {},
         {}},
        {"long and deep names",
         {{deep + "/old-" + std::string(200, 'o') + ".js", a}},
         {},
         {deep + "/old-" + std::string(200, 'o') + ".js"},
         {{deep + "/new-" + std::string(200, 'n') + ".js", {from(deep + "/old-" + std::string(200, 'o') + ".js", 0, 5000)}, {}}},
         {},
         {},
         {deep}},
        {"the executable bit: set on a created file, taken from a patched one, kept where no mode is given",
         {{"bin/run", a}, {"bin/tool", b}, {"data.bin", c}},
         {"bin/run", "bin/tool"},
         {},
         {{"bin/new", {text("#!/bin/sh\n")}, stream::kModeExecutable},
          {"bin/run", {from("bin/run", 0, 4000)}, std::uint8_t{0}},
          {"bin/tool", {from("bin/tool", 0, 2000)}, {}},
          {"data.bin", {from("data.bin", 0, 1000)}, {}}},
         {"bin/new", "bin/tool"},
         {},
         {}},
    };
  }
};

TEST_F(TreeUpdateTest, EachCaseLeavesExactlyTheNewTree) {
  for (const TreeCase& c : cases()) {
    SCOPED_TRACE(c.what);
    arrange(c);
    const RunResult r = run_bytes(stream_of(c));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_new_tree(c);
    EXPECT_FALSE(platform_.exists(kJournalName));
  }
}

// A commit with removals, stopped at every step by a kill or a power loss,
// and the recovery of each stop inside the commit stopped at each of its
// own steps: the next whole run leaves exactly the new tree.
TEST_F(TreeUpdateTest, AStopAtAnyStepOfACommitWithRemovalsIsFinishedByTheNextRun) {
  for (const TreeCase& c : cases()) {
    if (c.removals.empty()) continue;
    SCOPED_TRACE(c.what);
    const auto program = stream_of(c);
    arrange(c);
    const std::uint64_t steps = steps_of_a_run(program);
    for (const bool power_loss : {false, true}) {
      for (std::uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("stopped at step " + std::to_string(n) + (power_loss ? " by a power loss" : " by a kill"));
        arrange(c);
        ASSERT_TRUE(stopped_at(program, n, power_loss));
        if (platform_.exists(kJournalName)) {
          // The recovery, stopped at each of its own steps.
          const std::uint64_t recovery = steps_of_a_run(program);
          for (std::uint64_t m = 1; m <= recovery; ++m) {
            SCOPED_TRACE("and its recovery at step " + std::to_string(m));
            arrange(c);
            ASSERT_TRUE(stopped_at(program, n, power_loss));
            ASSERT_TRUE(stopped_at(program, m, power_loss));
            run_bytes(program);
            expect_new_tree(c);
          }
          arrange(c);
          ASSERT_TRUE(stopped_at(program, n, power_loss));
        }
        // The next whole run finishes the update, or finds it done (its
        // checks fail) and changes nothing.
        run_bytes(program);
        expect_new_tree(c);
      }
    }
  }
}

// A power loss in a commit with removals, then a recovery that can't
// finish (a rename refused) and so takes the commit back: the tree is
// wholly old or wholly new, and the next run leaves it new.
TEST_F(TreeUpdateTest, APowerLossBeforeARecoveryThatIsTakenBackLosesNoFile) {
  for (const TreeCase& c : cases()) {
    if (c.removals.empty()) continue;
    SCOPED_TRACE(c.what);
    const auto program = stream_of(c);
    arrange(c);
    const std::uint64_t steps = steps_of_a_run(program);
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE("stopped at step " + std::to_string(n) + " by a power loss");
      arrange(c);
      ASSERT_TRUE(stopped_at(program, n, true));
      platform_.refuse_renames_onto(dos(c.targets.back().name));
      run_bytes(program);
      const Files now = snapshot();
      EXPECT_TRUE(now == c.old_files || now == new_tree(c)) << [&] {
        std::string names;  // each name, "(old)" where it holds its old file
        for (const auto& [name, content] : now) {
          const auto old = c.old_files.find(name);
          names += name + (old != c.old_files.end() && old->second == content ? "(old) " : " ");
        }
        return names + platform_.err;
      }();
      platform_.accept_renames();
      run_bytes(program);
      expect_new_tree(c);
    }
  }
}

// A removal that can't be done at the commit (here: a rename refused) takes
// back every step, and so does a move that can't be done after removals.
TEST_F(TreeUpdateTest, ACommitThatCantFinishLeavesTheOldTree) {
  for (const TreeCase& c : cases()) {
    if (c.removals.empty()) continue;
    SCOPED_TRACE(c.what);
    arrange(c);
    platform_.refuse_renames_onto(dos(c.targets.back().name));
    const RunResult r = run_bytes(stream_of(c));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("can't move"), std::string::npos) << r.err;
    expect_old_tree(c);
    EXPECT_FALSE(platform_.exists(kJournalName));
  }
}

// What a removal refuses, before anything is written.
TEST_F(TreeUpdateTest, RemovalsOfDirectoriesSpecialFilesAndOwnNamesAreRefused) {
  struct Refusal {
    const char* name;
    const char* message;
  };
  for (const Refusal& refusal : {Refusal{"dir", "dir is not a regular file\n"},
                                 Refusal{"fifo", "fifo is not a regular file\n"},
                                 Refusal{"x.$$$", "can't remove x.$$$: the update's own name\n"},
                                 Refusal{"_Patch.JNL", "can't remove _Patch.JNL: the update's own name\n"}}) {
    SCOPED_TRACE(refusal.name);
    platform_ = FaultyPlatform();
    platform_.add_file("a.dat", bytes("old"));
    platform_.add_file("dir/inside.txt", bytes("kept"));
    platform_.add_special("fifo");
    platform_.add_file("x.$$$", bytes("x"));
    stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
    w.removefile("a.dat");
    w.removefile(refusal.name);
    w.end();
    const RunResult r = run_bytes(w.finish_compact());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, refusal.message);
    EXPECT_EQ(read_file("a.dat"), "old");
    EXPECT_EQ(read_file("dir/inside.txt"), "kept");
  }
}

}  // namespace
}  // namespace velmora::applier
