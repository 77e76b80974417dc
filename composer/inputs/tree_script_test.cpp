#include "composer/inputs/tree_script.h"
#include "composer/inputs/tree_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;

class TreeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tree_script_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `content` to `name` under the scratch directory, executable or not.
  void put(const std::string& name, const std::string& content, bool executable = false) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }

  TreeScript compose(const TreeOptions& options = {}) { return tree_script(dir_ / "old", dir_ / "new", options); }

  fs::path dir_;
};

// A release: a file patched whose bit goes, one created executable, one
// whose bytes stay while it becomes executable, one the same, and what only
// the old tree has.
void release(const std::function<void(const std::string&, const std::string&, bool)>& put) {
  put("old/bin/game", "game 1.0", true);
  put("new/bin/game", "game 1.1", false);
  put("new/bin/tool", "tool", true);
  put("old/run.sh", "#!/bin/sh\n", false);
  put("new/run.sh", "#!/bin/sh\n", true);
  put("old/same.txt", "same", false);
  put("new/same.txt", "same", false);
  put("old/docs/readme-1.0.txt", "1.0", false);
  put("old/obsolete.dat", "gone", false);
}

std::vector<std::string> names(const Script& s) {
  std::vector<std::string> out;
  for (const ScriptFile& f : s.files) out.push_back(f.name);
  return out;
}

std::vector<int> modes(const Script& s) {
  std::vector<int> out;
  for (const ScriptFile& f : s.files) out.push_back(mode_to_set(f) ? *mode_to_set(f) : -1);
  return out;
}

// The compact form removes what only the old tree has and sets each bit
// that changes; --keep-removed keeps those files; the written form neither
// removes nor sets a mode, and says so.
TEST_F(TreeScriptTest, RemovesAndSetsModesWhereTheFormCan) {
  release([this](const std::string& n, const std::string& c, bool x) { put(n, c, x); });
  const struct {
    const char* what;
    TreeOptions options;
    std::vector<std::string> blocks;
    std::vector<int> modes;
    std::vector<std::string> removed, kept;
    std::size_t warnings;
  } cases[] = {
      {"compact", {}, {"bin\\game", "bin\\tool", "run.sh"}, {0, 1, 1}, {"docs\\readme-1.0.txt", "obsolete.dat"}, {}, 0},
      {"--keep-removed", {std::nullopt, stream::StreamForm::compact, true}, {"bin\\game", "bin\\tool", "run.sh"}, {0, 1, 1}, {},
       {"docs/readme-1.0.txt", "obsolete.dat"}, 1},
      {"written", {std::nullopt, stream::StreamForm::written, false}, {"bin\\game", "bin\\tool"}, {-1, -1}, {},
       {"docs/readme-1.0.txt", "obsolete.dat"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TreeScript tree = compose(c.options);
    EXPECT_EQ(names(tree.script), c.blocks);
    EXPECT_EQ(modes(tree.script), c.modes);
    EXPECT_EQ(tree.script.removed, c.removed);
    EXPECT_EQ(tree.only_in_old, c.kept);
    EXPECT_EQ(tree.warnings.size(), c.warnings);
  }
  const std::string modes_warning = compose({std::nullopt, stream::StreamForm::written, false}).warnings[1];
  EXPECT_NE(modes_warning.find("3 file(s) whose executable bit the written form cannot set"), std::string::npos)
      << modes_warning;
  EXPECT_TRUE(modes_warning.ends_with(": bin/game bin/tool run.sh")) << modes_warning;
}

// Empty directories are no files: the new tree's are not made unless the
// installation keeps them, the old tree's stay; both are named.
TEST_F(TreeScriptTest, NamesTheEmptyDirectoriesItDoesNotCarry) {
  put("old/a.dat", "1");
  put("new/a.dat", "2");
  for (const char* dir : {"new/cache", "old/saves", "new/saves", "old/logs", "old/tmp"}) fs::create_directories(dir_ / dir);
  put("old/logs/1.log", "log");  // emptied by its removal
  fs::create_directories(dir_ / "new/logs");
  const TreeScript tree = compose();
  ASSERT_EQ(tree.warnings.size(), 2u);
  EXPECT_EQ(tree.warnings[0], "2 empty director(ies) of the new tree not made (an update carries files only): cache logs");
  EXPECT_NE(tree.warnings[1].find("only in the old tree stay (an update removes a directory only when its removals "
                                  "empty it): tmp"),
            std::string::npos)
      << tree.warnings[1];
}

// What no update carries is refused before any file is read, naming the
// tree and the first offending entry.
TEST_F(TreeScriptTest, RefusesWhatNoUpdateCarries) {
  const TreeOptions compact, written{std::nullopt, stream::StreamForm::written, false},
      keep{std::nullopt, stream::StreamForm::compact, true};
  const struct {
    const char* what;
    std::function<void()> make;
    TreeOptions options;
    std::string expected;  // with "@" for the scratch directory
  } cases[] = {
      {"a link in the old tree", [this] { fs::create_symlink("a.dat", dir_ / "old/link"); }, compact,
       "the old tree holds a symbolic link, @/old/link: an update carries only files and directories (put the file it "
       "points to in its place)"},
      {"a FIFO in the new tree", [this] { ::mkfifo((dir_ / "new/pipe").c_str(), 0600); }, compact,
       "the new tree holds a special file (a device, a FIFO or a socket), @/new/pipe"},
      {"a backslash in a name", [this] { put("new/a\\b.txt", "x"); }, compact,
       "@/new/a\\b.txt: its name holds a \"\\\", which the applier reads as a directory separator"},
      {"a temporary name", [this] { put("old/save.$$$", "x"); }, compact, "@/old/save.$$$: its name ends in \".$$$\""},
      {"the journal's name", [this] { put("new/_patch.jnl", "x"); }, compact,
       "@/new/_patch.jnl: its name is one the applier's commit keeps for its own files"},
      {"a case-only clash", [this] { put("new/Data/x", "x"); put("new/data/y", "y"); }, compact,
       "@/new/Data and @/new/data differ only in letter case: the applier finds names without regard to case, so an "
       "update can't hold both"},
      {"a case-only rename", [this] { put("old/README.txt", "x"); put("new/readme.txt", "x"); }, compact,
       "@/old/README.txt and @/new/readme.txt differ only in letter case"},
      {"a name that is no UTF-8", [this] { put("new/caf\xE9.txt", "x"); }, compact,
       "\"@/new/caf\\xE9.txt\": its name is not UTF-8"},
      {"a name too long for the written form", [this] { put("new/" + std::string(80, 'n'), "x"); }, written,
       "@/new/" + std::string(80, 'n') + ": its name takes 80 characters, more than the written form's 79"},
      {"a new file below an old file that stays", [this] { put("old/lib", "x"); put("new/lib/x.so", "y"); }, keep,
       "@/new/lib/x.so: below @/old/lib, a file of the old tree that stays (--keep-removed"},
      {"a new file where an old directory stays", [this] { put("old/docs/a.txt", "x"); put("new/docs", "y"); }, written,
       "@/new/docs: a file where the old tree's directory @/old/docs stays (the written form cannot remove)"},
      {"an old empty directory in the way", [this] { fs::create_directories(dir_ / "old/docs/empty"); put("new/docs", "y"); },
       compact, "stays (it holds an empty directory, which an update doesn't remove)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "old");
    fs::remove_all(dir_ / "new");
    put("old/a.dat", "1");
    put("new/a.dat", "2");
    c.make();
    std::string expected = c.expected;
    for (std::size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + 1))
      expected.replace(at, 1, dir_.string());
    try {
      compose(c.options);
      ADD_FAILURE() << "composed";
    } catch (const ComposeError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

// For Windows players, a new name a Windows disk can't hold is refused
// before any file is read, naming the file; the same tree composes for
// Linux players, and an old name (the player's disk holds it already) is no
// matter. A manifest's names are refused the same way.
TEST_F(TreeScriptTest, RefusesNamesWindowsCantHoldForWindowsPlayers) {
  const struct {
    const char* name;  // under new/
    std::string expected;
  } cases[] = {
      {"what?.txt", "its name holds \"?\", which Windows refuses"},
      {"a<b", "its name holds \"<\""},
      {"x|y.dat", "its name holds \"|\""},
      {"say \"hi\".txt", "its name holds \"\"\""},
      {"star*.pak", "its name holds \"*\""},
      {"tab\there.txt", "its name holds a control character"},
      {"notes.", "a part of its name ends in a dot"},
      {"maps /a.dat", "maps : a part of its name ends in a space"},  // the directory comes first
      {"CON", "\"CON\" is a device name on Windows"},
      {"sound/nul.wav", "\"nul.wav\" is a device name on Windows"},
      {"Com7.txt", "\"Com7.txt\" is a device name"},
      {"lpt1", "\"lpt1\" is a device name"},
  };
  const TreeOptions windows{std::nullopt, stream::StreamForm::compact, false, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "old");
    fs::remove_all(dir_ / "new");
    put("old/a.dat", "1");
    put("new/a.dat", "2");
    put(std::string("new/") + c.name, "x");
    try {
      compose(windows);
      ADD_FAILURE() << "composed";
    } catch (const ComposeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find((dir_ / "new").string() + "/"), std::string::npos) << what;  // the file, named
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
    EXPECT_NO_THROW(compose());  // for Linux players
  }
  for (const char* fine : {"COM10.txt", "console.log", "auxiliary/nul_x.txt", "a.b.c", "..data"})
    EXPECT_EQ(windows_name_problem(fine), std::nullopt) << fine;

  fs::remove_all(dir_ / "new");
  put("old/CON", "1");
  put("new/a.dat", "2");
  EXPECT_NO_THROW(compose(windows));  // removing it is fine

  const auto named = [](const char* name) {
    ManifestFile f;
    f.name = name;
    return f;
  };
  EXPECT_THROW(refuse_windows_names({named("a.dat"), named("data\\PRN.txt")}), ComposeError);
  EXPECT_NO_THROW(refuse_windows_names({named("data\\glide.dll")}));
}

// A file replaced by a directory and a directory by a file: the removals
// make way, so the script carries both.
TEST_F(TreeScriptTest, RemovalsMakeWayForFilesAndDirectories) {
  put("old/lib", "a file");
  put("new/lib/x.so", "below it");
  put("old/docs/a.txt", "a directory's file");
  put("new/docs", "a file");
  const TreeScript tree = compose();
  EXPECT_EQ(names(tree.script), (std::vector<std::string>{"docs", "lib\\x.so"}));
  EXPECT_EQ(tree.script.removed, (std::vector<std::string>{"docs\\a.txt", "lib"}));
}

}  // namespace
}  // namespace velmora::composer
