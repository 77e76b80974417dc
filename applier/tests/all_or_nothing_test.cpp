// A run ends with the installation wholly old or wholly new, and says
// truthfully which: damaged streams, full disks, names that leave the
// directory, special files, interrupted commits.
#include <algorithm>
#include <map>
#include <random>

#include "applier/journal.h"
#include "applier/tests/applier_test_fixture.h"
#include "stream/writer/compact_encoder.h"
#include "stream/format/test_images.h"

namespace velmora::applier {
namespace {

using stream::Command;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

class AllOrNothingTest : public ApplierTest {
 protected:
  void SetUp() override {
    old_["a.dat"] = random_bytes(6000, 1);
    old_["b.dat"] = random_bytes(3000, 2);
    new_ = old_;
    new_["a.dat"].insert(new_["a.dat"].begin() + 2000, 700, 'A');  // grows
    new_["b.dat"].resize(4000, 'B');                               // grows
    new_["cfg/c.txt"] = bytes("created\r\n");
    for (const auto& [name, content] : old_) platform_.add_file(name, content);
  }

  // The three-file update: checks, then a block per file. cfg\c.txt is
  // created last, or, where the old installation has one, replaced first.
  stream::StreamWriter update() const {
    stream::StreamWriter w;
    w.print("update\n");
    for (const char* name : {"a.dat", "b.dat"})
      w.checksource(name, size(old_.at(name)), crc32(old_.at(name)), size(new_.at(name)), crc32(new_.at(name)));
    w.checkspace(size(new_.at("a.dat")));
    const bool replaced = old_.contains("cfg/c.txt");
    if (replaced) config_block(w);
    patched_block(w, "a.dat", 2000);
    patched_block(w, "b.dat", 3000);
    if (!replaced) config_block(w);
    w.end();
    return w;
  }

  // cfg\c.txt written whole.
  void config_block(stream::StreamWriter& w) const {
    const auto& content = new_.at("cfg/c.txt");
    w.print("creating cfg\\c.txt ... ");
    w.opentarget("c.$$$", size(content));
    w.insert(content);
    w.closetarget(size(content), crc32(content));
    w.movefile("c.$$$", "cfg\\c.txt");
  }

  // Keeps the first `kept` old bytes, inserts the rest of the new file's
  // middle, copies the old file's tail.
  void patched_block(stream::StreamWriter& w, const std::string& name, std::size_t kept) const {
    const auto& old = old_.at(name);
    const auto& neu = new_.at(name);
    const std::string temp = name.substr(0, name.find('.')) + ".$$$";
    w.opentarget(temp, size(neu));
    w.opensource(name);
    w.copy(kept);
    const std::size_t tail = old.size() - kept;
    const std::size_t inserted = neu.size() - old.size();
    w.insert(std::span(neu).subspan(kept, inserted));
    if (name == "a.dat") w.copy(tail);
    w.closesource();
    w.closetarget(size(neu), crc32(neu));
    w.movefile(temp, name);
  }

  static std::uint32_t size(const std::vector<std::uint8_t>& v) { return static_cast<std::uint32_t>(v.size()); }

  Files snapshot() const {
    Files files;
    for (const std::string& name : platform_.file_names()) files[name] = *platform_.file(name);
    return files;
  }

  Files old_, new_;
};

TEST_F(AllOrNothingTest, AWholeUpdateLeavesOnlyTheNewVersions) {
  const auto r = run(update());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update\npatching a.dat ... completed\npatching b.dat ... completed\n"
                   "creating cfg\\c.txt ... completed\n" + std::string(kSuccess));
  EXPECT_EQ(snapshot(), new_);
}

// Every change of one byte of the program either fails with the
// installation untouched and nothing left behind, or succeeds with every
// file whole (a changed name may put a new version under another name):
// never a torn file, never a temporary one left, never a hang.
TEST_F(AllOrNothingTest, DamagedProgramsLeaveTheInstallationWhollyOldOrWhollyNew) {
  const std::vector<std::uint8_t> good = update().finish();
  std::mt19937 rng(7);
  int failed = 0;
  for (int round = 0; round < 600; ++round) {
    std::vector<std::uint8_t> damaged = good;
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    FaultyPlatform fresh;
    for (const auto& [name, content] : old_) fresh.add_file(name, content);
    platform_ = std::move(fresh);
    const auto r = run_bytes(damaged);
    ASSERT_TRUE(r.status == 0 || r.status == 255) << round;
    if (r.status == 255) {
      ++failed;
      ASSERT_EQ(snapshot(), old_) << round << ": " << r.err;
      ASSERT_FALSE(exists("cfg")) << round;
    } else {
      for (const auto& [name, content] : snapshot()) {
        const auto whole = [&content](const auto& entry) { return entry.second == content; };
        ASSERT_TRUE(std::any_of(old_.begin(), old_.end(), whole) || std::any_of(new_.begin(), new_.end(), whole))
            << round << ": " << name;
        ASSERT_FALSE(name.ends_with(".$$$")) << round;
      }
      ASSERT_TRUE(r.out.ends_with(kSuccess)) << round;
    }
  }
  EXPECT_GT(failed, 300);
}

// A program damaged at its end or cut short in its download: every change
// of one bit of its trailer and a spread of lengths cut off its end, in
// both forms, behind an ELF image and behind a PE image with the zero bytes
// mkpatch puts in front of a Windows stream. Each run is refused before it
// writes anything, with the installation as it was, or ends wholly new:
// never a success that changed nothing.
TEST_F(AllOrNothingTest, ProgramsDamagedAtTheirEndOrCutShortNeverSucceedWithOldFiles) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> image;
  } images[] = {{"ELF", stream::testing::elf_image()}, {"PE", stream::testing::pe_image()}};
  const struct {
    const char* name;
    std::vector<std::uint8_t> stream;
  } forms[] = {{"written", update().finish()}, {"compact", update().finish_compact()}};
  for (const auto& image : images) {
    for (const auto& form : forms) {
      std::vector<std::uint8_t> program = image.image;
      if (image.name == std::string_view("PE")) program.resize(program.size() + (8 - (program.size() + form.stream.size()) % 8) % 8, 0);
      program.insert(program.end(), form.stream.begin(), form.stream.end());
      std::vector<std::pair<std::string, std::vector<std::uint8_t>>> variants;
      for (std::size_t bit = 0; bit < 8 * stream::kTrailerSize; ++bit) {
        std::vector<std::uint8_t> damaged = program;
        damaged[damaged.size() - stream::kTrailerSize + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        variants.emplace_back("trailer bit " + std::to_string(bit), std::move(damaged));
      }
      const std::size_t stream_size = form.stream.size();
      for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{8}, std::size_t{9},
                                    std::size_t{56}, std::size_t{57}, stream_size / 3, stream_size / 2, stream_size - 9,
                                    stream_size - 1, stream_size, stream_size + 1, program.size() - 64}) {
        variants.emplace_back("cut " + std::to_string(cut) + " bytes short",
                              std::vector<std::uint8_t>(program.begin(), program.end() - static_cast<std::ptrdiff_t>(cut)));
      }
      for (const auto& [what, variant] : variants) {
        SCOPED_TRACE(std::string(image.name) + ", " + form.name + ", " + what);
        FaultyPlatform fresh;
        for (const auto& [name, content] : old_) fresh.add_file(name, content);
        platform_ = std::move(fresh);
        const auto r = run_bytes(variant, 1u << 30, {});
        if (r.status == 0) {
          EXPECT_EQ(snapshot(), new_);
          continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.created, 0u) << "refused only after writing: " << r.err;
        EXPECT_EQ(snapshot(), old_);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.size() > 1 && r.err.ends_with('\n'));
        // Behind an ELF image the stream's place is exact: the trailer's
        // check finds every case. Behind a PE image a damaged trailer may
        // put the stream's start among the zero bytes in front of it; the
        // stream's own checks refuse those.
        if (image.name == std::string_view("ELF")) {
          EXPECT_TRUE(r.err.starts_with("patch file damaged: ") || r.err == "this program carries no patch\n")
              << r.err;
        }
      }
    }
  }
}

TEST_F(AllOrNothingTest, FailuresAfterEarlierFilesWereRebuiltUndoEverything) {
  struct Case {
    const char* what;
    std::function<void(FaultyPlatform&)> arrange;
    std::string err;
  };
  const std::vector<Case> cases{
      {"disk fills while the second file is written",
       [this](FaultyPlatform& p) {
         const std::uint64_t program = 5 + update().finish().size();
         p.set_capacity(program + size(old_.at("a.dat")) + size(old_.at("b.dat")) + size(new_.at("a.dat")) + 2000);
       },
       "disk full while writing b.$$$"},
      {"too little room for every file the run stages",
       [](FaultyPlatform& p) { p.set_free_space(8000); },  // enough for the stream's own figure
       "not enough free disk space to apply patch\nrequires 10709 found 8000\n"},
      {"no hard links, and too little room for copies of the files replaced as well",
       [](FaultyPlatform& p) {
         p.refuse_links();
         p.set_free_space(10709 + 6000 - 1);  // the staged files and a copy of a.dat, the larger, but one byte
       },
       "not enough free disk space to apply patch\nrequires 16709 found 16708\n"},
      {"the last file can't be put in place",
       [](FaultyPlatform& p) { p.refuse_renames_onto("cfg/c.txt"); },
       "can't move cfg\\_new2.$$$ to cfg\\c.txt: Permission denied"},
      {"a directory stands at the last final name",
       [](FaultyPlatform& p) { p.add_directory("cfg/c.txt"); },
       "can't move c.$$$ to cfg\\c.txt: a directory has that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyPlatform fresh;
    for (const auto& [name, content] : old_) fresh.add_file(name, content);
    c.arrange(fresh);
    platform_ = std::move(fresh);
    const Files before = snapshot();
    const auto r = run_as_arranged(update().finish());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(snapshot(), before);
    if (c.err.starts_with("not enough free")) {
      EXPECT_EQ(r.created, 0u) << "room refused only after writing";
    }
  }
}

// A move whose attributes can't be given to the staged file (here: a file
// moved onto its own name, which the staging takes away) leaves no staged
// file behind.
TEST_F(AllOrNothingTest, AMoveRefusedAfterStagingLeavesNoStagedFile) {
  FaultyPlatform fresh;
  for (const auto& [name, content] : old_) fresh.add_file(name, content);
  platform_ = std::move(fresh);
  const Files before = snapshot();
  stream::StreamWriter w;
  w.opentarget("x.$$$", 3);
  w.insert(bytes("abc"));
  w.closetarget(3, crc32(bytes("abc")));
  w.movefile("x.$$$", "x.$$$");
  w.end();
  const auto r = run_as_arranged(w.finish());
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.starts_with("can't move x.$$$ to x.$$$: ")) << r.err;
  EXPECT_EQ(snapshot(), before);
}

// Where the drive has hard links the old files take no room; where it has
// none the commit copies them one at a time, each rename freeing the file it
// replaces, and room for the largest copy is enough.
TEST_F(AllOrNothingTest, TheRoomAskedForCountsOldFilesOnlyWhereTheyAreCopied) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "no hard links");
    FaultyPlatform fresh;
    for (const auto& [name, content] : old_) fresh.add_file(name, content);
    if (!links) fresh.refuse_links();
    platform_ = std::move(fresh);
    const auto r = run(update(), links ? 10709 : 10709 + 6000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(), new_);
  }
}

TEST_F(AllOrNothingTest, AnInterruptedCommitIsFinishedByTheNextRun) {
  // What a run killed in its commit leaves: the journal, one file in place
  // with its old version set aside, one still waiting.
  const std::vector<std::uint8_t> program = update().finish();
  const std::vector<std::uint8_t> patch_file = in_memory_program(program);
  const Journal journal{identify(patch_file),
                        {{"_new0.$$$", "a.dat", "_old0.$$$"}, {"_new1.$$$", "b.dat", "_old1.$$$"},
                         {"cfg\\_new2.$$$", "cfg\\c.txt", "cfg\\_old2.$$$"}}};
  const auto arrange = [&](FaultyPlatform& p) {
    p.add_file("_old0.$$$", old_.at("a.dat"));
    p.add_file("a.dat", new_.at("a.dat"));
    p.add_file("b.dat", old_.at("b.dat"));
    p.add_file("_new1.$$$", new_.at("b.dat"));
    p.add_file("cfg/_new2.$$$", new_.at("cfg/c.txt"));
    const std::string text = encode_journal(journal);
    p.add_file(kJournalName, bytes(text));
  };
  arrange(platform_);
  auto r = run_bytes(program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "completing an interrupted update ... completed\n" + std::string(kSuccess));
  EXPECT_EQ(snapshot(), new_);

  // Left by another program: finished, and then this program's own run
  // finds its files already patched.
  FaultyPlatform other;
  arrange(other);
  Journal foreign = journal;
  foreign.program.checksum ^= 1;
  other.add_file(kJournalName, bytes(encode_journal(foreign)));
  platform_ = std::move(other);
  r = run_bytes(program);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "file is already patched\n");
  EXPECT_EQ(snapshot(), new_);

}

// A journal is whole before the first rename of its commit, so a torn or
// damaged one (or one naming a file outside the directory) belongs to a
// commit that never began: the run removes it with the staged files it can
// still read and then applies its own update from the old installation.
TEST_F(AllOrNothingTest, ATornOrDamagedJournalIsDiscardedAndTheUpdateRuns) {
  const std::vector<std::uint8_t> program = update().finish();
  const std::vector<std::uint8_t> patch_file = in_memory_program(program);
  const Journal journal{identify(patch_file),
                        {{"_new0.$$$", "a.dat", "_old0.$$$"}, {"_new1.$$$", "b.dat", "_old1.$$$"},
                         {"cfg\\_new2.$$$", "cfg\\c.txt", "cfg\\_old2.$$$"}}};
  const std::string whole = encode_journal(journal);
  Journal outside = journal;
  outside.moves[1].final_name = "..\\b.dat";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"torn in its last move", whole.substr(0, whole.find("cfg") + 2)},
      {"torn in its checksum line", whole.substr(0, whole.size() - 3)},
      {"a byte changed", [&] { std::string t = whole; t[30] ^= 1; return t; }()},
      {"a name changed that still reads", [&] {
         std::string t = whole;
         t.replace(t.find("_new1"), 5, "_new7");
         return t;
       }()},
      {"empty", ""},
      {"a name outside the directory", encode_journal(outside)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyPlatform before_commit;
    for (const auto& [name, content] : old_) before_commit.add_file(name, content);
    before_commit.add_file("_new0.$$$", new_.at("a.dat"));
    before_commit.add_file("_new1.$$$", new_.at("b.dat"));
    before_commit.add_file("cfg/_new2.$$$", new_.at("cfg/c.txt"));
    before_commit.add_file(kJournalName, bytes(c.text));
    platform_ = std::move(before_commit);
    const auto r = run_bytes(program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("discarding an interrupted update that had not begun ... completed\nupdate\n"))
        << r.out;
    EXPECT_EQ(snapshot(), new_);
  }
}

// A run stopped at any of its steps, by a kill or by a power loss that also
// drops what was not synced, and then a fresh run: every file ends new, and
// nothing of the runs' own is left. The same for a run stopped while it
// finishes what an earlier stopped run left.
class CrashPointsTest : public AllOrNothingTest {
 protected:
  enum class Stop { kill, power_loss };

  // The platform with the old installation and the run's program in place.
  void reset() {
    platform_ = FaultyPlatform();
    for (const auto& [name, content] : old_) platform_.add_file(name, content);
  }
  // Runs the program and stops it at its `step`-th file-changing call.
  // Returns whether it stopped there (false: it ended before that step).
  bool run_stopped_at(std::uint64_t step, Stop stop) {
    platform_.crash_at(step);
    try {
      run(update());
    } catch (const FaultyPlatform::Crash&) {
      if (stop == Stop::power_loss) platform_.lose_power();
      platform_.remove_file("patch.exe");
      expect_every_name_whole();
      return true;
    }
    platform_.crash_at(0);
    return false;
  }
  // The steps of one whole run from here.
  std::uint64_t steps_of_a_run() {
    const std::uint64_t before = platform_.steps();
    run(update());
    return platform_.steps() - before;
  }
  // At every instant each final name holds a whole old or new version (a
  // created file: none or the new one).
  void expect_every_name_whole() const {
    for (const auto& [name, content] : new_) {
      const auto* now = platform_.file(name);
      const auto old = old_.find(name);
      const bool whole = now ? (*now == content || (old != old_.end() && *now == old->second)) : old == old_.end();
      EXPECT_TRUE(whole) << name << (now ? " holds neither version" : " is missing");
    }
  }
  // A fresh run after a stop ends with every file new, having finished the
  // update or found it done, and leaves nothing of its own.
  void expect_finished_by_a_fresh_run() {
    const auto r = run(update());
    EXPECT_TRUE(r.status == 0 || r.err == "file is already patched\n") << r.err;
    EXPECT_EQ(snapshot(), new_);
  }
};

TEST_F(CrashPointsTest, AStopAtAnyStepIsFinishedByTheNextRun) {
  reset();
  const std::uint64_t steps = steps_of_a_run();
  int in_commit = 0, recovery_points = 0;
  for (const Stop stop : {Stop::kill, Stop::power_loss}) {
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE("stopped at step " + std::to_string(n) + (stop == Stop::kill ? " by a kill" : " by a power loss"));
      reset();
      ASSERT_TRUE(run_stopped_at(n, stop));
      if (!platform_.exists(kJournalName)) {
        expect_finished_by_a_fresh_run();
        continue;
      }
      ++in_commit;
      // The run that finishes the commit, stopped at each of its own steps.
      const std::uint64_t recovery_steps = steps_of_a_run();
      for (std::uint64_t m = 1; m <= recovery_steps; ++m) {
        SCOPED_TRACE("and its recovery at step " + std::to_string(m));
        reset();
        ASSERT_TRUE(run_stopped_at(n, stop));
        ASSERT_TRUE(run_stopped_at(m, stop));
        ++recovery_points;
        expect_finished_by_a_fresh_run();
      }
    }
  }
  std::printf("steps of a run: %llu; stops inside its commit: %d (kill and power loss); stops of a recovery: %d\n",
              static_cast<unsigned long long>(steps), in_commit, recovery_points);
}

// A commit that can't finish (a rename refused) takes back what it did, and
// a stop anywhere in that leaves every name whole for the next run, which
// finishes the update once the rename is allowed.
TEST_F(CrashPointsTest, AStopWhileACommitIsTakenBackIsFinishedByTheNextRun) {
  reset();
  platform_.refuse_renames_onto("cfg\\c.txt");
  const auto failed = run(update());
  ASSERT_EQ(failed.status, 255);
  EXPECT_EQ(snapshot(), old_);
  reset();
  platform_.refuse_renames_onto("cfg\\c.txt");
  const std::uint64_t steps = steps_of_a_run();
  for (const Stop stop : {Stop::kill, Stop::power_loss}) {
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE("stopped at step " + std::to_string(n) + (stop == Stop::kill ? " by a kill" : " by a power loss"));
      reset();
      platform_.refuse_renames_onto("cfg\\c.txt");
      ASSERT_TRUE(run_stopped_at(n, stop));
      platform_.accept_renames();
      expect_finished_by_a_fresh_run();
    }
  }
}

// Where the file system has no hard links the old files are kept by whole
// copies, and a stop anywhere is still finished by the next run.
TEST_F(CrashPointsTest, WithoutHardLinksTheOldFilesAreCopied) {
  reset();
  platform_.refuse_links();
  const std::uint64_t steps = steps_of_a_run();
  EXPECT_EQ(snapshot(), new_);
  for (std::uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    reset();
    platform_.refuse_links();
    ASSERT_TRUE(run_stopped_at(n, Stop::power_loss));
    expect_finished_by_a_fresh_run();
  }
}

// A power loss in a commit, then a recovery that can't finish (a rename
// refused, as onto a file in use on Windows) and so takes the commit back:
// every old file comes back whole. The first move is in a directory of its
// own, synced before the journal's: had its backup gone before the later
// moves' renames were on the disk, the take-back would find its new file
// without an old one and take the name away.
TEST_F(CrashPointsTest, APowerLossBeforeARecoveryThatIsTakenBackLosesNoOldFile) {
  old_["cfg/c.txt"] = bytes("old config\r\n");
  reset();
  const std::uint64_t steps = steps_of_a_run();
  for (std::uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n) + " by a power loss");
    reset();
    ASSERT_TRUE(run_stopped_at(n, Stop::power_loss));
    platform_.refuse_renames_onto("b.dat");
    run(update());
    expect_every_name_whole();
    platform_.accept_renames();
    expect_finished_by_a_fresh_run();
  }
}

TEST_F(ApplierTest, RefusalsComeBeforeAnythingIsWritten) {
  write_file("old.txt", "old");
  platform_.add_special("fifo");
  platform_.add_special("linked");  // a link to a directory elsewhere
  struct Case {
    const char* what;
    std::function<void(stream::StreamWriter&)> body;
    std::string err;
  };
  const std::vector<Case> cases{
      {"climbing target", [](stream::StreamWriter& w) { w.opentarget("../x", 1); }, "the name ../x leaves the current directory"},
      {"climbing final name", [](stream::StreamWriter& w) { w.movefile("t.$$$", "..\\x"); }, "the name ..\\x leaves the current directory"},
      {"absolute source", [](stream::StreamWriter& w) { w.opensource("/etc/passwd"); }, "the name /etc/passwd leaves the current directory"},
      {"drive", [](stream::StreamWriter& w) { w.opensource("c:x"); }, "the name c:x leaves the current directory"},
      {"through a linked directory", [](stream::StreamWriter& w) { w.movefile("t.$$$", "linked\\x"); }, "the name linked\\x leaves the current directory"},
      {"a target past its size", [](stream::StreamWriter& w) { w.opentarget("t.$$$", 3); w.insert(bytes("abcde")); },
       "t.$$$ grows past the 3 bytes its opentarget declares"},
      {"an unknown code at the end", [](stream::StreamWriter& w) { w.raw_command(0x20); }, "unknown patch command"},
      {"a target over an installation file", [](stream::StreamWriter& w) { w.opentarget("OLD.TXT", 1); },
       "can't write OLD.TXT: a file of the installation has that name"},
      {"a target under the journal's name", [](stream::StreamWriter& w) { w.opentarget("_patch.jnl", 1); },
       "can't write _patch.jnl: the update's own name"},
      {"a move to a staged name", [](stream::StreamWriter& w) { w.movefile("t.$$$", "sub\\_NEW7.$$$"); },
       "can't move t.$$$ to sub\\_NEW7.$$$: the update's own name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stream::StreamWriter w;
    w.print("title\n");
    w.opentarget("first.$$$", 1);  // a block that would write before the bad command
    w.insert(bytes("1"));
    w.closetarget(1, crc32(bytes("1")));
    w.movefile("first.$$$", "first.txt");
    c.body(w);
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");  // the survey stops it before even the title
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(platform_.file_names(), (std::vector<std::string>{"old.txt"}));
  }
}

// A stream that would have the commit remove a file it moved into place,
// taken for one of its backups, is refused before anything is written.
TEST_F(ApplierTest, AStreamNamingTheCommitsBackupIsRefused) {
  write_file("a.dat", "old");
  const RunResult r = run(stream_naming_a_backup());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kBackupNameRefusal);
  EXPECT_EQ(platform_.file_names(), (std::vector<std::string>{"a.dat"}));
  EXPECT_EQ(read_file("a.dat"), "old");
}

TEST_F(ApplierTest, SpecialFilesAreRefusedWithoutWaiting) {
  platform_.add_special("fifo");
  platform_.add_special("fifo.$$$");
  const struct {
    std::function<void(stream::StreamWriter&)> body;
    std::string err;
  } cases[] = {
      {[](stream::StreamWriter& w) { w.opensource("fifo"); }, "fifo is not a regular file"},
      {[](stream::StreamWriter& w) { w.checksource("fifo", 1, 2, 3, 4); }, "fifo is not a regular file"},
      {[](stream::StreamWriter& w) { w.findsource("not the installation", std::vector<std::string>{"fifo"}); },
       "not the installation"},
  };
  for (const auto& c : cases) {
    stream::StreamWriter w;
    c.body(w);
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err + "\n");
  }
  // A temporary name is taken over: what stood there is removed, not used.
  stream::StreamWriter w;
  w.opentarget("fifo.$$$", 2);
  w.insert(bytes("ok"));
  w.closetarget(2, crc32(bytes("ok")));
  w.end();
  EXPECT_EQ(run(w).status, 0);
  EXPECT_EQ(read_file("fifo.$$$"), "ok");
}

// The bare image, and one whose trailer gives no sections.
TEST_F(ApplierTest, AProgramWithoutAStreamSaysSo) {
  for (const std::size_t trailer : {0, 8}) {
    const auto r = run_bytes(std::vector<std::uint8_t>(trailer, 0));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "this program carries no patch\n");
  }
}

TEST_F(ApplierTest, ASecondRunInTheDirectoryIsTurnedAway) {
  platform_.hold_lock_elsewhere();
  stream::StreamWriter w;
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "another update is running in this directory\n");
}

}  // namespace
}  // namespace velmora::applier
