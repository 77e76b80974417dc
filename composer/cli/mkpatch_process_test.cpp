// mkpatch and the patch programs it makes, run as processes in scratch
// directories with the real applier image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "composer/diff/delta_shapes.h"
#include "stream/format/program_layout.h"
#include "stream/format/test_images.h"
#include "stream/writer/stream_writer.h"

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;

// What one command left behind: its exit status, or -1 when it did not exit normally, and all it
// wrote to stdout and stderr.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class MkpatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
    // the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "mkpatch_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file and an empty one both read as an empty text; the failure is not reported.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Makes the parent directories and replaces a file already there, which lets a loop set
  // run/game.dat back to the old bytes. The stream is a temporary, so the file is closed before
  // put returns and a command started next sees all of it.
  fs::path put(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Built from a range, the string keeps zero bytes, so binary contents pass through the text
  // version whole.
  fs::path put(const std::string& name, const diff::Bytes& content) { return put(name, std::string(content.begin(), content.end())); }

  // Runs `command` in the directory `where` (under the scratch directory).
  Outcome run(const std::string& command, const std::string& where = ".") {
    // Lets a caller name a directory that no file has been put in yet.
    fs::create_directories(dir_ / where);
    // The two captures have absolute paths at the top of the scratch directory, so the cd doesn't
    // move them and they stay out of the trees a test walks. Each call overwrites them. The
    // redirections apply to the last simple command, so `command` should be just one, with
    // variable assignments before it if needed.
    const std::string line = "cd '" + (dir_ / where).string() + "' && " + command + " > '" + (dir_ / "out.txt").string() +
                             "' 2> '" + (dir_ / "err.txt").string() + "'";
    // std::system gives a wait status, not an exit status: on Linux an exit with 1 arrives as 256,
    // which WEXITSTATUS turns back into 1.
    const int raw = std::system(line.c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(dir_ / "out.txt"), read(dir_ / "err.txt")};
  }

  // Both paths are fixed at compile time. They have to be absolute, because run changes into the
  // scratch directory before the shell looks them up.
  static std::string mkpatch() { return VELMORA_MKPATCH_PATH; }
  static std::string applier() { return VELMORA_APPLIER_PATH; }

  fs::path dir_;
};

// Holds when the first line feed is also the last character: "a\n" passes, while "a\nb\n" fails,
// its first line feed being at 1 and not at 3. The test for emptiness is needed: for an empty text
// size() - 1 wraps around to npos, which is also what find returns.
bool one_line(const std::string& s) { return !s.empty() && s.find('\n') == s.size() - 1; }

// Every shape, made into a one-file update and run by the real applier,
// rebuilds the new file exactly and lists without a broken rule.
TEST_F(MkpatchTest, OneFileUpdatesRebuildEveryShape) {
  int k = 0;
  for (const auto& pair : diff::shape_pairs(48 * 1024, 21)) {
    SCOPED_TRACE(pair.name);
    // A directory for each shape keeps the files of one pass from being taken for those of
    // another.
    const std::string sub = "shape" + std::to_string(k++);
    put(sub + "/old/game.dat", pair.old_file);
    put(sub + "/new/game.dat", pair.new_file);
    put(sub + "/run/game.dat", pair.old_file);
    ASSERT_EQ(run(mkpatch() + " file old/game.dat new/game.dat -o update.exe --applier " + applier(), sub).status, 0);
    const Outcome listed = run(mkpatch() + " list --summary update.exe", sub);
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("every rule and limit holds"), std::string::npos);
    // The program works on names relative to the current directory, so it is started from run/,
    // the one place where the old file may be changed.
    const Outcome applied = run("../update.exe", sub + "/run");
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "patching game.dat ... completed\n\npatch successfully applied\n");
    EXPECT_EQ(read(dir_ / sub / "run/game.dat"), std::string(pair.new_file.begin(), pair.new_file.end()));
    // game.$$$ would be the temporary file of the rebuild, which has to be gone after a successful
    // run.
    EXPECT_FALSE(fs::exists(dir_ / sub / "run/game.$$$"));
  }
}

// One manifest with both kinds of file, two patched and one created, and names with either
// separator. The test follows it through composing, both listings and a run, then checks each file
// the program leaves.
TEST_F(MkpatchTest, ComposesAManifestIntoAWorkingProgram) {
  const auto exe_old = diff::code_like(60'000, 1);
  auto exe_new = exe_old;
  // Repeats the 400 bytes at 5000 at offset 100, so that all later code moves up by 400. The range
  // comes from exe_old because insert doesn't allow iterators into the vector it changes.
  exe_new.insert(exe_new.begin() + 100, exe_old.begin() + 5000, exe_old.begin() + 5400);
  const auto lbm_old = diff::code_like(9'000, 2);
  const auto lbm_new = diff::code_like(12'000, 2);
  put("old/game.exe", exe_old);
  put("new/game.exe", exe_new);
  put("old/iff/256/pic.lbm", lbm_old);
  put("new/iff/256/pic.lbm", lbm_new);
  // The length agrees with new_size = 1078 in the manifest below.
  put("new/cfg/icon.ico", std::string(1078, 'i'));
  // In a raw string the backslashes reach the TOML reader as they stand. There "\n\n" in the title
  // becomes two line feeds and "cfg\\icon.ico" a name with one backslash, which is how both appear
  // in the program's output.
  put("m.toml", R"(title = "update to demo 2.0\n\n"
[findsource]
message = "couldn't find files to update"
names = ["game.exe"]
[[file]]
kind = "patched"
name = "game.exe"
temporary = "game.$$$"
[[file]]
kind = "created"
name = "cfg\\icon.ico"
temporary = "icon.$$$"
new = "cfg/icon.ico"
new_size = 1078
[[file]]
kind = "patched"
name = "iff/256/pic.lbm"
temporary = "pic.$$$"
)");
  const Outcome composed = run(mkpatch() + " compose m.toml --old old --new new --applier " + applier() + " -o update.exe");
  ASSERT_EQ(composed.status, 0) << composed.err;
  EXPECT_TRUE(composed.err.empty());  // no progress bar when stderr is not a terminal

  const Outcome listed = run(mkpatch() + " list update.exe --summary");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("patched file"), std::string::npos);
  EXPECT_NE(listed.out.find("iff/256/pic.lbm"), std::string::npos);
  EXPECT_NE(listed.out.find("every rule and limit holds"), std::string::npos);
  // The summary leaves the commands out, so the findsource command is looked for in the full
  // listing.
  const Outcome full = run(mkpatch() + " list update.exe");
  EXPECT_NE(full.out.find("findsource    \"couldn't find files to update\" \"game.exe\" n=1"), std::string::npos);

  // No cfg directory is put in run/, so the program has to make it before it can create icon.ico.
  put("run/game.exe", exe_old);
  put("run/iff/256/pic.lbm", lbm_old);
  const Outcome applied = run("../update.exe", "run");
  EXPECT_EQ(applied.status, 0) << applied.err;
  // Files come in the manifest's order, and each name is shown with the separator the manifest
  // gave it.
  EXPECT_EQ(applied.out,
            "update to demo 2.0\n\npatching game.exe ... completed\ncreating cfg\\icon.ico ... completed\n"
            "patching iff/256/pic.lbm ... completed\n\npatch successfully applied\n");
  EXPECT_EQ(read(dir_ / "run/game.exe"), std::string(exe_new.begin(), exe_new.end()));
  EXPECT_EQ(read(dir_ / "run/iff/256/pic.lbm"), std::string(lbm_new.begin(), lbm_new.end()));
  EXPECT_EQ(read(dir_ / "run/cfg/icon.ico"), std::string(1078, 'i'));
}

// Two trees in, one program out: a block per changed file, one per new file,
// nothing for identical ones; with --keep-removed a warning for what only
// the old tree has, which stays.
TEST_F(MkpatchTest, DirMakesOneProgramForAWholeTree) {
  const auto exe_old = diff::code_like(50'000, 3);
  auto exe_new = exe_old;
  // Repeats 300 bytes from 9000 at offset 2000, which makes the new version 300 bytes longer and
  // moves what follows.
  exe_new.insert(exe_new.begin() + 2000, exe_old.begin() + 9000, exe_old.begin() + 9300);
  // The file is the same in all three trees, so it must leave no trace in the program; the listing
  // is searched for its name below.
  for (const char* tree : {"old", "new", "run"}) put(std::string(tree) + "/same.txt", "unchanged");
  put("old/bin/game.exe", exe_old);
  put("run/bin/game.exe", exe_old);
  put("new/bin/game.exe", exe_new);
  put("new/cfg/deep/new.ini", "[new]\n");
  put("old/obsolete.dat", "gone in the new version");
  put("run/obsolete.dat", "gone in the new version");

  const Outcome made =
      run(mkpatch() + " dir old new -o update.exe --keep-removed --title 'tree update' --applier " + applier());
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "mkpatch: warning: 1 file(s) only in the old tree stay as they are (--keep-removed keeps what "
                      "only the old tree has): obsolete.dat\n");
  const Outcome listed = run(mkpatch() + " list update.exe");
  EXPECT_EQ(listed.status, 0) << listed.out;
  // The space asked for is the new size of game.exe plus the 6 bytes of "[new]\n"; the unchanged
  // and the kept file add nothing.
  EXPECT_NE(listed.out.find("checkspace    " + std::to_string(exe_new.size() + 6)), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("same.txt"), std::string::npos);

  const Outcome applied = run("../update.exe", "run");
  EXPECT_EQ(applied.status, 0) << applied.err;
  // The title was given without a line feed, and the program prints it as it is, so the first
  // file's line follows on directly.
  EXPECT_EQ(applied.out, "tree updatepatching bin\\game.exe ... completed\ncreating cfg\\deep\\new.ini ... completed\n"
                         "\npatch successfully applied\n");
  EXPECT_EQ(read(dir_ / "run/bin/game.exe"), std::string(exe_new.begin(), exe_new.end()));
  EXPECT_EQ(read(dir_ / "run/cfg/deep/new.ini"), "[new]\n");
  EXPECT_EQ(read(dir_ / "run/obsolete.dat"), "gone in the new version");

  // With the same tree on both sides there is nothing to carry, which is an error and not an empty
  // program.
  const Outcome identical = run(mkpatch() + " dir new new -o none.exe --applier " + applier());
  EXPECT_EQ(identical.status, 1);
  EXPECT_NE(identical.err.find("nothing to patch"), std::string::npos) << identical.err;
}

// Looks at the owner's bit alone, the one that put_with_bit sets or leaves out in the same way.
bool executable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Writes `content` to `name` under `dir` with the executable bit or without.
void put_with_bit(const fs::path& dir, const std::string& name, const std::string& content, bool executable) {
  fs::create_directories((dir / name).parent_path());
  std::ofstream(dir / name, std::ios::binary) << content;
  // Replaces the whole mode after the write, so the result doesn't depend on the umask the tests
  // run under.
  fs::permissions(dir / name, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A release as a publisher has it: a changed file, and two files only the
// old tree has (one alone in its directory).
void release(const fs::path& dir) {
  const auto game_old = diff::code_like(30'000, 1), game_new = diff::code_like(31'000, 1);
  put_with_bit(dir, "old/game.dat", std::string(game_old.begin(), game_old.end()), false);
  put_with_bit(dir, "new/game.dat", std::string(game_new.begin(), game_new.end()), false);
  put_with_bit(dir, "old/obsolete.dat", "gone in the new version", false);
  put_with_bit(dir, "old/docs/readme-1.0.txt", "1.0", false);
}

// Release trees made into a program and applied to a copy of the old tree,
// which then holds the new tree's files: what goes, what stays, the
// executable bit.
TEST_F(MkpatchTest, DirTreesApplied) {
  // Each case lays out old/ and new/, adds its options and names the warning expected at the end
  // of stderr. Its check looks at what the loop's comparison of contents can't show: files that
  // had to go or to stay, and modes.
  const struct {
    std::string what;
    std::function<void(const fs::path&)> make;  // the old/ and new/ trees
    std::string options;
    std::string warnings;  // stderr
    std::function<void(const fs::path&)> check;  // of the run/ directory
  } cases[] = {
      {"removals", release, "", "",
       [](const fs::path& run) {
         EXPECT_FALSE(fs::exists(run / "obsolete.dat"));
         EXPECT_FALSE(fs::exists(run / "docs"));  // emptied by the removals
       }},
      {"--keep-removed", release, "--keep-removed",
       "mkpatch: warning: 2 file(s) only in the old tree stay as they are (--keep-removed keeps what only the old "
       "tree has): docs/readme-1.0.txt obsolete.dat\n",
       [](const fs::path& run) {
         EXPECT_EQ(read(run / "obsolete.dat"), "gone in the new version");
         EXPECT_EQ(read(run / "docs/readme-1.0.txt"), "1.0");
       }},
      {"the executable bit",
       [](const fs::path& dir) {
         // The four files cover each change of the bit: game gains it, setup.sh loses it with its
         // bytes unchanged, and tool and notes.txt are created with it and without it.
         put_with_bit(dir, "old/bin/game", "game 1.0", false);
         put_with_bit(dir, "new/bin/game", "game 1.1", true);
         put_with_bit(dir, "old/bin/setup.sh", "#!/bin/sh\n", true);
         put_with_bit(dir, "new/bin/setup.sh", "#!/bin/sh\n", false);  // only its bit changes
         put_with_bit(dir, "new/bin/tool", "tool", true);
         put_with_bit(dir, "new/bin/notes.txt", "notes", false);
       },
       "", "",
       [](const fs::path& run) {
         EXPECT_TRUE(executable(run / "bin/game"));
         EXPECT_FALSE(executable(run / "bin/setup.sh"));
         EXPECT_TRUE(executable(run / "bin/tool"));
         EXPECT_FALSE(executable(run / "bin/notes.txt"));
       }},
      {"a file becomes a directory, a directory a file",
       [](const fs::path& dir) {
         // lib turns from a file into a directory and docs the other way round, so each old entry
         // has to be out of the way before the new one can be made. The case's own check is empty,
         // since the loop already compares both new files.
         put_with_bit(dir, "old/lib", "a file", false);
         put_with_bit(dir, "new/lib/x.so", "below it now", false);
         put_with_bit(dir, "old/docs/a.txt", "in a directory", false);
         put_with_bit(dir, "new/docs", "a file now", false);
       },
       "", "", [](const fs::path&) {}},
      {"an empty directory",
       [](const fs::path& dir) {
         // Starts from release so that the program has a changed file to carry beside the
         // directory it can't make.
         release(dir);
         fs::create_directories(dir / "new/cache");
       },
       "--keep-removed", "mkpatch: warning: 1 empty director(ies) of the new tree not made (an update carries files "
                         "only): cache\n",
       [](const fs::path& run) { EXPECT_FALSE(fs::exists(run / "cache")); }},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "tree" + std::to_string(k++);
    c.make(dir_ / sub);
    const Outcome made = run(mkpatch() + " dir old new -o up.exe --applier " + applier() + " " + c.options, sub);
    EXPECT_EQ(made.status, 0) << made.err;
    // Without a program there is nothing to list or run. Going on to the next case, where an
    // ASSERT would end the test, still reports the others.
    if (made.status != 0) continue;
    // Only the end is compared, because in the empty directory's case the warning about the kept
    // files comes first. An empty expectation is met by any text.
    EXPECT_TRUE(made.err.ends_with(c.warnings)) << made.err;
    const Outcome listed = run(mkpatch() + " list up.exe", sub);
    EXPECT_EQ(listed.status, 0) << listed.out;
    // The program changes a copy, and old/ stays as mkpatch read it. The copy keeps the modes of
    // the files, from which the executable bit's case starts.
    fs::copy(dir_ / sub / "old", dir_ / sub / "run", fs::copy_options::recursive);
    const Outcome applied = run("../up.exe", sub + "/run");
    EXPECT_EQ(applied.status, 0) << applied.err;
    // Looks for each file of new/ at the same place in run/: lexically_relative turns
    // tree2/new/bin/game into bin/game. Going this way round shows missing or wrong files but no
    // extra ones, which is why the removals have their own check.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / sub / "new")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read(entry.path()), read(dir_ / sub / "run" / entry.path().lexically_relative(dir_ / sub / "new")));
    }
    c.check(dir_ / sub / "run");
  }
}

// Sets a file's access time before its change time: a read then shows as a
// newer access time where the file system records reads after a change
// (relatime, the default).
void mark_unread(const fs::path& p) {
  // The first entry is the access time and the second the modification time, at 1 and 2 seconds
  // after the epoch. A recorded read sets the first to the present, far past the 2 that
  // read_since_marked compares with.
  const struct timespec times[2] = {{1, 0}, {2, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
// A marked file that was not read still has second 1, which is not above 2. One that can't be
// examined counts as not read.
bool read_since_marked(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_atim.tv_sec > 2;
}

// What no update carries is refused in one line naming the tree and the
// file, and before any file of either tree is read.
TEST_F(MkpatchTest, DirRefusesByNameBeforeReadingAFile) {
  // Tries the marks on a file that is certainly read, because on a mount that keeps no access
  // times each file would look unread. Where the probe shows nothing, reads_show turns off just
  // the last check of the loop, and the refusals are tested all the same.
  put("probe", "read me");
  mark_unread(dir_ / "probe");
  (void)read(dir_ / "probe");
  const bool reads_show = read_since_marked(dir_ / "probe");
  if (!reads_show) std::cerr << "this file system records no reads: whether a file was read goes unchecked\n";
  // The long name is 90 letters and ".txt", so 94 characters against the written form's 79, and
  // its case is the one that needs --written. In the last case 0xE9 opens a three-byte UTF-8
  // sequence, but a "." follows where a continuation byte would have to be.
  const struct {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string options;
    std::string expected;  // a part of stderr's one line
  } cases[] = {
      {"a link in the new tree", [](const fs::path& dir) { fs::create_symlink("../game.dat", dir / "new/game.lnk"); }, "",
       "mkpatch: the new tree holds a symbolic link, new/game.lnk: an update carries only files and directories"},
      {"a link in the old tree", [](const fs::path& dir) { fs::create_symlink("game.dat", dir / "old/game.lnk"); }, "",
       "mkpatch: the old tree holds a symbolic link, old/game.lnk"},
      {"a case-only clash",
       [](const fs::path& dir) {
         put_with_bit(dir, "new/Readme.txt", "one", false);
         put_with_bit(dir, "new/README.TXT", "two", false);
       },
       "", "mkpatch: new/README.TXT and new/Readme.txt differ only in letter case"},
      {"a name past the written form's limit",
       [](const fs::path& dir) { put_with_bit(dir, "new/" + std::string(90, 'n') + ".txt", "x", false); }, "--written",
       "its name takes 94 characters, more than the written form's 79"},
      {"a name that is no UTF-8", [](const fs::path& dir) { put_with_bit(dir, "new/caf\xE9.txt", "x", false); }, "",
       "mkpatch: \"new/caf\\xE9.txt\": its name is not UTF-8"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = dir_ / ("refused" + std::to_string(k++));
    release(dir);
    // Both texts have nine bytes, so their sizes can't tell them apart and a comparison would have
    // to read them.
    put_with_bit(dir, "old/same.txt", "same size", false);  // compared, were it not refused
    put_with_bit(dir, "new/same.txt", "SAME SIZE", false);
    // Comes after release, which creates the old/ and new/ directories that the links are made in.
    c.make(dir);
    std::vector<fs::path> files;
    // Links are left out because setting and reading the times would follow them to their targets.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (!entry.is_symlink() && entry.is_regular_file()) files.push_back(entry.path());
    // The marks come last, since writing a file afterwards would replace its modification time,
    // and directly before the one command that is watched.
    for (const fs::path& f : files) mark_unread(f);
    const Outcome made =
        run(mkpatch() + " dir old new -o up.exe --applier " + applier() + " " + c.options, dir.filename().string());
    EXPECT_EQ(made.status, 1);
    EXPECT_TRUE(one_line(made.err)) << made.err;
    EXPECT_NE(made.err.find(c.expected), std::string::npos) << made.err;
    EXPECT_FALSE(fs::exists(dir / "up.exe"));
    for (const fs::path& f : files) EXPECT_FALSE(reads_show && read_since_marked(f)) << f << " was read";
  }
}

// A manifest's remove list: the compact form removes the files it names;
// the written form refuses it, saying why.
TEST_F(MkpatchTest, ManifestRemovesTheFilesItLists) {
  // The two files to be removed are put in run/ alone and not in old/: the manifest removes by
  // name, without an old version to compare with.
  put("old/game.dat", diff::code_like(20'000, 2));
  put("new/game.dat", diff::code_like(20'500, 2));
  // The four backslashes are halved twice, by C++ and then by TOML, so the name is old\intro.dat,
  // and the program has to find it as run/old/intro.dat.
  const std::string manifest = "title = \"t\"\nremove = [\"old\\\\intro.dat\", \"readme-1.0.txt\"]\n[[file]]\n"
                               "kind = \"patched\"\nname = \"game.dat\"\ntemporary = \"game.$$$\"\n";
  put("m.toml", manifest);
  // The key goes in front: behind [[file]] TOML would read it as a part of that file's table.
  put("written.toml", "form = \"written\"\n" + manifest);
  const Outcome refused = run(mkpatch() + " compose written.toml --old old --new new -o w.exe --applier " + applier());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("written.toml: remove: the written form can't remove files"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "w.exe"));

  const Outcome made = run(mkpatch() + " compose m.toml --old old --new new -o up.exe --applier " + applier());
  ASSERT_EQ(made.status, 0) << made.err;
  put("run/game.dat", diff::code_like(20'000, 2));
  put("run/old/intro.dat", "intro");
  put("run/readme-1.0.txt", "1.0");
  const Outcome applied = run("../up.exe", "run");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read(dir_ / "run/game.dat"), read(dir_ / "new/game.dat"));
  // intro.dat was the only file in old, so the directory has to go with it.
  EXPECT_FALSE(fs::exists(dir_ / "run/old"));
  EXPECT_FALSE(fs::exists(dir_ / "run/readme-1.0.txt"));
}

// Writes a stream by hand and puts it behind the applier image, which is the layout of a patch
// program. Its sizes agree at 3 bytes throughout; what breaks a rule is the last name, ../new.txt,
// which leads out of the directory the program runs in.
TEST_F(MkpatchTest, ListRefusesAProgramThatBreaksARule) {
  stream::StreamWriter w;
  w.checkspace(3);
  w.opentarget("new.$$$", 3);
  w.insert(std::vector<std::uint8_t>{'a', 'b', 'c'});
  w.closetarget(3, 0xCA6598D0);
  w.movefile("new.$$$", "../new.txt");
  w.end();
  const auto stream = w.finish();
  put("bad.exe", read(applier()) + std::string(stream.begin(), stream.end()));
  const Outcome listed = run(mkpatch() + " list bad.exe");
  EXPECT_NE(listed.status, 0);
  EXPECT_TRUE(one_line(listed.err)) << listed.err;
  EXPECT_NE(listed.err.find("climbs"), std::string::npos);
  // The listing is still printed in full when a rule is broken, as the stream itself can be
  // decoded; just the status and the line on stderr tell the difference.
  EXPECT_NE(listed.out.find("movefile      \"new.$$$\" \"../new.txt\""), std::string::npos);
}

// Signing that fails (here: osslsigncode refuses the Linux image) leaves no
// program and no temporary file, and a program already there as it was.
TEST_F(MkpatchTest, FailedSigningLeavesNothingBehind) {
  put("old/a.dat", "old content");
  put("new/a.dat", "new content");
  put("key/cert.pem", "not a certificate");
  put("key/key.pem", "not a key");
  put("out/kept.exe", "the program before");
  // The first name is free and the second is taken by an earlier program, and a failed signing has
  // to leave both as they were.
  for (const std::string name : {"fresh.exe", "kept.exe"}) {
    SCOPED_TRACE(name);
    const Outcome made = run(mkpatch() + " file old/a.dat new/a.dat --applier " + applier() + " -o out/" + name +
                             " --sign-with key/cert.pem key/key.pem");
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("mkpatch: signing out/" + name + " failed: osslsigncode ended with status"),
              std::string::npos)
        << made.err;
  }
  // The iterator gives names that start with a dot as well, so the unsigned program, which mkpatch
  // writes beside the output as .fresh.exe.unsigned- and its process number, would show up here if
  // it stayed.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "out")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.exe"});
  EXPECT_EQ(read(dir_ / "out/kept.exe"), "the program before");
  // A single value where --sign-with takes two is found while the command line is parsed, hence
  // status 2 and not the 1 of a failed run.
  EXPECT_EQ(run(mkpatch() + " file old/a.dat new/a.dat -o x --sign-with only-one").status, 2);
}

// A signer that fails part-way, having written some of the signed program,
// leaves nothing either: its half-written file never takes the program's
// name.
TEST_F(MkpatchTest, SigningThatFailsPartWayLeavesNothingBehind) {
  put("old/a.dat", "old content");
  put("new/a.dat", "new content");
  // Any text will do for the certificate and the key: the script below looks at nothing but -in
  // and -out.
  put("key/cert.pem", "certificate");
  put("key/key.pem", "key");
  put("out/kept.exe", "the program before");
  // Writes half of its input to -out, then fails.
  put("signer/osslsigncode",
      "#!/bin/sh\nwhile [ $# -gt 0 ]; do case $1 in -in) in=$2;; -out) out=$2;; esac; shift; done\n"
      "head -c $(( $(wc -c < \"$in\") / 2 )) \"$in\" > \"$out\"\nexit 3\n");
  // put leaves the script without an executable bit, and a search along PATH passes over such
  // files.
  fs::permissions(dir_ / "signer/osslsigncode", fs::perms::owner_all);
  for (const std::string name : {"fresh.exe", "kept.exe"}) {
    SCOPED_TRACE(name);
    // With the script's directory in front, the name osslsigncode leads to it even where the real
    // one is installed. The rest of PATH stays, since the script needs head and wc.
    const Outcome made = run("PATH='" + (dir_ / "signer").string() + "':$PATH " + mkpatch() +
                             " file old/a.dat new/a.dat --applier " + applier() + " -o out/" + name +
                             " --sign-with key/cert.pem key/key.pem");
    EXPECT_EQ(made.status, 1);
    // Status 3 is the script's own, so this also shows that the script was the signer that ran.
    EXPECT_NE(made.err.find("osslsigncode ended with status 3"), std::string::npos) << made.err;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "out")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.exe"});
  EXPECT_EQ(read(dir_ / "out/kept.exe"), "the program before");
}

// Help and version succeed, and each mistake gives one line on stderr, a nonzero status and no
// program.
TEST_F(MkpatchTest, CommandLineConventions) {
  EXPECT_EQ(run(mkpatch() + " --version").status, 0);
  const Outcome help = run(mkpatch() + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("compose"), std::string::npos);

  // The empty text gives no subcommand, which mkpatch requires. The others lack required options,
  // name files that aren't there, or give a memory size that is under 16M or no size. Some fail in
  // parsing with 2 and some later with 1, so the test asks just for a status other than 0.
  for (const std::string& args : {std::string(""), std::string(" compose"), std::string(" list missing.exe"),
                                  std::string(" compose missing.toml --old o --new n --applier a -o p"),
                                  std::string(" file missing.dat missing2.dat -o p"),
                                  std::string(" file a.dat a.dat -o p --memory 1M"),
                                  std::string(" file a.dat a.dat -o p --memory lots")}) {
    SCOPED_TRACE(args);
    const Outcome r = run(mkpatch() + args);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "p"));
  }

  // A refused composition leaves no program behind, not even a partial one.
  put("old/a.dat", std::string(100, 'a'));
  // The old and the new version are both in place here, so the refusal comes from what the
  // manifest asks for and not from a missing file.
  put("new/a.dat", std::string(100, 'b'));
  put("m.toml", "[findsource]\nmessage = \"m\"\nnames = [\"a\", \"b\", \"c\", \"d\"]\n"
                "[[file]]\nkind = \"patched\"\nname = \"a.dat\"\ntemporary = \"a.$$$\"\n");
  const Outcome refused = run(mkpatch() + " compose m.toml --old old --new new --applier " + applier() + " -o p");
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(one_line(refused.err)) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "p"));
}

// A budget too small for the old file's suffix array makes the diff index
// it sparsely: mkpatch says so, and the program still rebuilds the file
// exactly. Without the budget nothing is said.
TEST_F(MkpatchTest, ATinyMemoryBudgetBoundsTheIndexAndSaysSo) {
  const diff::Bytes old = diff::code_like(std::size_t{3} << 20, 11);
  diff::Bytes neu(old.begin() + (1 << 20), old.end());               // a megabyte cut from the front
  neu.insert(neu.end(), old.begin(), old.begin() + (512 << 10));        // and half of it moved to the end
  // From 3 MiB, the cut and the moved half leave 2.5 MiB, or 2,621,440 bytes, of which this
  // changes 640, at 0, 4099, 8198 and so on. Exclusive or with a value other than 0 is sure to
  // change a byte, so long exact matches remain between the changes.
  for (std::size_t k = 0; k < neu.size(); k += 4099) neu[k] ^= 0x21;  // bytes changed here and there
  put("old/game.dat", old);
  put("new/game.dat", neu);
  // 16M is the smallest budget the option accepts; the empty text leaves the default of half the
  // physical memory.
  for (const std::string memory : {" --memory 16M", ""}) {
    SCOPED_TRACE(memory);
    // Put back in each pass, because the program of the pass before has made it the new version.
    put("run/game.dat", old);
    const Outcome made = run(mkpatch() + " file old/game.dat new/game.dat -o update" + memory + " --applier " + applier());
    ASSERT_EQ(made.status, 0) << made.err;
    // One comparison for both passes: the notice has to be there with the budget and absent
    // without it.
    EXPECT_EQ(made.err.find("game.dat: bounded mode: one position in") != std::string::npos, !memory.empty()) << made.err;
    ASSERT_EQ(run("../update", "run").status, 0);
    // Compared with == so that a failure reports false and doesn't print two texts of megabytes.
    EXPECT_TRUE(read(dir_ / "run/game.dat") == std::string(neu.begin(), neu.end()));
  }
}

// Without --applier, every subcommand takes the applier image where mkpatch
// is installed (../lib/velmora/) or built (beside it); --target picks the
// image by name, and a missing one is reported with the places looked at.
TEST_F(MkpatchTest, ProgramsTakeTheInstalledApplierImage) {
  fs::create_directories(dir_ / "usr/bin");
  fs::create_directories(dir_ / "usr/lib/velmora");
  // A copy and not a symbolic link: mkpatch finds its place through /proc/self/exe, which would
  // lead from a link back to the build directory and the applier there.
  fs::copy_file(mkpatch(), dir_ / "usr/bin/mkpatch");
  fs::copy_file(applier(), dir_ / "usr/lib/velmora/applier");
  const std::string installed = (dir_ / "usr/bin/mkpatch").string();
  put("old/game.dat", diff::code_like(3000, 7));
  put("new/game.dat", diff::code_like(3200, 7));
  put("m.toml", "title = \"game update\"\n[[file]]\nkind = \"patched\"\nname = \"game.dat\"\ntemporary = \"game.$$$\"\n");
  // Just the second names its target; the other two rely on linux being the default.
  for (const std::string& args : {std::string(" compose m.toml --old old --new new -o up.exe"),
                                  std::string(" file old/game.dat new/game.dat -o up.exe --target linux"),
                                  std::string(" dir old new -o up.exe")}) {
    SCOPED_TRACE(args);
    // Without this a program left by the pass before could be run in place of one that was not
    // written.
    fs::remove(dir_ / "up.exe");
    ASSERT_EQ(run(installed + args).status, 0);
    put("run/game.dat", diff::code_like(3000, 7));
    const Outcome applied = run("../up.exe", "run");
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(read(dir_ / "run/game.dat"), read(dir_ / "new/game.dat"));
  }
  // Only the Linux image was installed above, so this target has none, and the message has to name
  // the place where it would be.
  const Outcome windows = run(installed + " file old/game.dat new/game.dat -o win.exe --target windows");
  EXPECT_NE(windows.status, 0);
  EXPECT_NE(windows.err.find("no applier.exe image found (looked at " + (dir_ / "usr/lib/velmora/applier.exe").string()),
            std::string::npos)
      << windows.err;
  EXPECT_FALSE(fs::exists(dir_ / "win.exe"));
  // The option accepts linux and windows alone, so this is refused in parsing, before an image is
  // looked for.
  EXPECT_NE(run(installed + " file old/game.dat new/game.dat -o x.exe --target dos").status, 0);
}

// The stream's form: the compact mark as the whole command section, or not.
bool is_compact_program(const std::string& program) {
  const std::size_t n = program.size();
  // Nine bytes are the least that hold one command and the eight of the trailer; with fewer, n - 9
  // would wrap around.
  if (n < 9) return false;
  // The command section's length is the first half of the trailer, lowest byte first: 01 00 00 00
  // is 1. The commands end where the trailer starts, so a single one lies at n - 9. The casts keep
  // a byte of 0x80 or more from turning negative where char is signed.
  const auto command_length = static_cast<unsigned char>(program[n - 8]) | static_cast<unsigned char>(program[n - 7]) << 8 |
                              static_cast<unsigned char>(program[n - 6]) << 16 | static_cast<unsigned char>(program[n - 5]) << 24;
  return command_length == 1 && static_cast<unsigned char>(program[n - 9]) == 0xC5;
}

// `file` and `dir` write the compact form unless --written, `compose` the
// form its manifest names (compact by default); each program rebuilds the
// file, and its listing shows the form's commands, sections and check.
TEST_F(MkpatchTest, FormFollowsTheFlagAndTheManifest) {
  const auto old_bytes = diff::code_like(40'000, 9);
  auto new_bytes = old_bytes;
  // Adds 4 to each 53rd byte, which leaves exact runs of just 52 bytes in place and gives the
  // compact form close matches to express as adds. The cast lets the sum wrap: 0xFE becomes 0x02.
  for (std::size_t p = 0; p < new_bytes.size(); p += 53) new_bytes[p] = static_cast<std::uint8_t>(new_bytes[p] + 4);
  put("old/game.dat", old_bytes);
  put("new/game.dat", new_bytes);
  const std::string manifest = "title = \"t\"\n[[file]]\nkind = \"patched\"\nname = \"game.dat\"\ntemporary = \"game.$$$\"\n";
  put("default.toml", manifest);
  put("written.toml", "form = \"written\"\n" + manifest);
  put("compact.toml", "form = \"compact\"\n" + manifest);
  const struct {
    std::string args;
    bool compact;
  } cases[] = {
      {"file old/game.dat new/game.dat", true},
      {"file old/game.dat new/game.dat --written", false},
      {"dir old new", true},
      {"dir old new --written", false},
      {"compose default.toml --old old --new new", true},
      {"compose compact.toml --old old --new new", true},
      {"compose written.toml --old old --new new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(dir_ / "up.exe");
    const Outcome made = run(mkpatch() + " " + c.args + " -o up.exe --applier " + applier());
    ASSERT_EQ(made.status, 0) << made.err;
    // The form is read from the program's own bytes first, so the checks of the listing below
    // don't have to vouch for themselves.
    EXPECT_EQ(is_compact_program(read(dir_ / "up.exe")), c.compact);
    const Outcome listed = run(mkpatch() + " list up.exe");
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("every rule and limit holds"), std::string::npos);
    EXPECT_EQ(listed.out.find("compact form: codes ") != std::string::npos, c.compact) << listed.out;
    // Adds belong to the compact form alone; either of the two commands is enough to show it, and
    // a written program may have neither.
    EXPECT_EQ(listed.out.find(" addshort ") != std::string::npos || listed.out.find(" addlong ") != std::string::npos,
              c.compact);
    put("run/game.dat", old_bytes);
    const Outcome applied = run("../up.exe", "run");
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(read(dir_ / "run/game.dat"), read(dir_ / "new/game.dat"));
  }
  put("bad.toml", "form = \"zipped\"\n" + manifest);
  const Outcome bad = run(mkpatch() + " compose bad.toml --old old --new new -o bad.exe --applier " + applier());
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(one_line(bad.err)) << bad.err;
  EXPECT_NE(bad.err.find("form must be"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir_ / "bad.exe"));
}

// A compact program's listing: the adds in the table and every section's
// coded and plain size; a damaged section is a one-line error, not a listing.
TEST_F(MkpatchTest, ListsACompactProgram) {
  const auto old_bytes = diff::code_like(30'000, 10);
  auto new_bytes = old_bytes;
  // Changing each 41st byte leaves close but inexact matches, so the listing has added bytes to
  // count.
  for (std::size_t p = 0; p < new_bytes.size(); p += 41) new_bytes[p] = static_cast<std::uint8_t>(new_bytes[p] + 8);
  put("old/game.dat", old_bytes);
  put("new/game.dat", new_bytes);
  ASSERT_EQ(run(mkpatch() + " file old/game.dat new/game.dat -o up.exe --applier " + applier()).status, 0);
  const Outcome listed = run(mkpatch() + " list --summary up.exe");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("bytes added"), std::string::npos) << listed.out;
  for (const char* section : {"codes", "operands", "differences", "literals"}) {
    SCOPED_TRACE(section);
    EXPECT_NE(listed.out.find(std::string(section) + " "), std::string::npos) << listed.out;
  }
  EXPECT_NE(listed.out.find("coded of"), std::string::npos) << listed.out;

  std::string program = read(dir_ / "up.exe");
  // The compact mark at n - 9 and the trailer behind it stay whole, so the program is still taken
  // for a compact one and the damage shows only when the section is decoded.
  program[program.size() - 20] = static_cast<char>(program[program.size() - 20] ^ 0x55);  // inside the last section
  put("damaged.exe", program);
  const Outcome damaged = run(mkpatch() + " list damaged.exe");
  EXPECT_NE(damaged.status, 0);
  EXPECT_TRUE(one_line(damaged.err)) << damaged.err;
  // An empty stdout means that the damage is found before the first line of the listing is
  // written.
  EXPECT_TRUE(damaged.out.empty());
}

// A program damaged at its end or cut short, in either form, is not listed:
// mkpatch says what the applier would.
TEST_F(MkpatchTest, ListSaysAProgramIsCutShortOrDamagedAtItsEnd) {
  put("old/game.dat", diff::code_like(20'000, 3));
  put("new/game.dat", diff::code_like(21'000, 4));
  for (const std::string form : {"", " --written"}) {
    SCOPED_TRACE(form.empty() ? "compact" : "written");
    ASSERT_EQ(run(mkpatch() + " file old/game.dat new/game.dat -o up.exe --applier " + applier() + form).status, 0);
    const std::string good = read(dir_ / "up.exe");
    std::string flipped = good;
    // This is the second byte of the length's four, worth 256 for each 1, so flipping 0x04 changes
    // the length by 1024.
    flipped[good.size() - 3] ^= 0x04;  // the trailer's data length
    // Cutting 56 bytes takes the eight of the trailer too, so whatever then stands at the end is
    // read as the two lengths.
    for (const auto& [what, program] : {std::pair<std::string, std::string>{"a trailer bit", flipped},
                                        {"cut short", good.substr(0, good.size() - 56)}}) {
      SCOPED_TRACE(what);
      put("damaged.exe", program);
      const Outcome listed = run(mkpatch() + " list damaged.exe");
      EXPECT_EQ(listed.status, 1);
      // Position 0 holds the message to the start of the line, the program's name included.
      EXPECT_EQ(listed.err.find("mkpatch: damaged.exe: patch file damaged: it is cut short or its end is damaged"), 0u)
          << listed.err;
      EXPECT_TRUE(one_line(listed.err)) << listed.err;
      EXPECT_TRUE(listed.out.empty());
    }
  }
}

// A tree whose names pass the limits of revision 1 (26 characters with a
// checked file's size, 59 for a target) takes the compact form's revision
// 2, and its program rebuilds the tree; the written form refuses it as
// before, naming the file.
TEST_F(MkpatchTest, DirTakesRevision2ForLongNames) {
  const std::string deep = "node_modules/" + std::string(120, 'p') + "/lib/cs";
  // The directories take 140 characters and this adds 34, so the whole name has 174, past the
  // limits of revision 1 and the 79 of the written form. The file's own name, at 33, is already
  // over 26.
  const std::string name = deep + "/diagnosticMessages.generated.json";
  const auto old_bytes = diff::code_like(40'000, 5);
  auto new_bytes = old_bytes;
  new_bytes.insert(new_bytes.begin() + 1000, old_bytes.begin() + 5000, old_bytes.begin() + 5400);
  for (const char* tree : {"old", "run"}) put(std::string(tree) + "/" + name, old_bytes);
  put("new/" + name, new_bytes);
  // A created file whose name has letters of two and three bytes in UTF-8, so its length in bytes
  // is more than its length in characters.
  put("new/" + deep + "/données-日本.json", "{}\n");

  const Outcome made = run(mkpatch() + " dir old new -o update.exe --applier " + applier());
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome listed = run(mkpatch() + " list --summary update.exe");
  EXPECT_EQ(listed.status, 0) << listed.out;
  const Outcome applied = run("../update.exe", "run");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read(dir_ / "run" / name), std::string(new_bytes.begin(), new_bytes.end()));
  EXPECT_EQ(read(dir_ / "run" / deep / "données-日本.json"), "{}\n");

  const Outcome written = run(mkpatch() + " dir old new --written -o written.exe --applier " + applier());
  EXPECT_EQ(written.status, 1);
  EXPECT_NE(written.err.find("diagnosticMessages.generated.json"), std::string::npos) << written.err;
  EXPECT_FALSE(fs::exists(dir_ / "written.exe"));
}

// `attach` moves a program's stream, unchanged, behind another image: here
// a bare image of headers alone and back behind the real applier, which
// gives the program mkpatch made. A program damaged at its end gives
// nothing.
TEST_F(MkpatchTest, AttachPutsAProgramsStreamBehindAnotherImage) {
  put("old/game.dat", diff::code_like(20'000, 5));
  put("new/game.dat", diff::code_like(21'000, 6));
  ASSERT_EQ(run(mkpatch() + " file old/game.dat new/game.dat -o up.exe --applier " + applier()).status, 0);
  const auto headers = stream::testing::header_only_elf_image();
  put("headers", std::string(headers.begin(), headers.end()));
  ASSERT_EQ(run(mkpatch() + " attach up.exe --applier headers -o moved.exe").status, 0);
  const std::string program = read(dir_ / "up.exe");
  const std::string moved = read(dir_ / "moved.exe");
  const std::size_t image_size = fs::file_size(applier());
  EXPECT_EQ(moved.substr(0, headers.size()), std::string(headers.begin(), headers.end()));
  // up.exe is the applier image with the stream behind it, so what follows image_size bytes is the
  // stream. moved.exe must have the same bytes after the headers.
  EXPECT_EQ(moved.substr(headers.size()), program.substr(image_size));

  const Outcome back = run(mkpatch() + " attach moved.exe --applier " + applier() + " -o back.exe");
  ASSERT_EQ(back.status, 0) << back.err;
  // Equality of the whole program shows that nothing in the stream depends on the image it was
  // composed for, and that nothing is added on the way.
  EXPECT_EQ(read(dir_ / "back.exe"), program);
  put("run/game.dat", diff::code_like(20'000, 5));
  const Outcome applied = run("../back.exe", "run");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read(dir_ / "run/game.dat"), read(dir_ / "new/game.dat"));

  std::string damaged = program;
  damaged[damaged.size() - 3] ^= 0x04;  // the trailer's data length
  put("damaged.exe", damaged);
  const Outcome refused = run(mkpatch() + " attach damaged.exe --applier " + applier() + " -o none.exe");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.find("mkpatch: damaged.exe: patch file damaged: it is cut short or its end is damaged"), 0u)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "none.exe"));
}

// Without --applier, `file` takes the applier beside mkpatch.
TEST_F(MkpatchTest, FileFindsTheApplierBesideItself) {
  put("old.bin", diff::code_like(3000, 4));
  put("new.bin", diff::code_like(3100, 4));
  // The title has a real line feed in it, which the single quotes carry through the shell as part
  // of one argument.
  ASSERT_EQ(run(mkpatch() + " file old.bin new.bin -o up.exe --title 'one file\n'").status, 0);
  // The program is the image with a stream behind it, so it has to be larger than the image alone.
  EXPECT_EQ(fs::file_size(dir_ / "up.exe") > fs::file_size(applier()), true);
  // The program rebuilds the file under the old version's base name, so run/ needs old.bin, which
  // afterwards holds the bytes of new.bin.
  put("run/old.bin", diff::code_like(3000, 4));
  const Outcome applied = run("../up.exe", "run");
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read(dir_ / "run/old.bin"), read(dir_ / "new.bin"));
}

}  // namespace
}  // namespace velmora::composer
