/*
 * Checks parse_manifest on text held in the tests, with no file read. One test follows accepted
 * manifests into their fields and defaults; the other runs a table of faulty manifests and looks
 * for a piece of each error message. New refusals fit into that table as one more pair.
 */
#include "composer/inputs/manifest.h"

#include <gtest/gtest.h>

namespace velmora::composer {
namespace {

TEST(Manifest, ReadsEveryFieldAndDefaults) {
  // In a raw string the backslashes reach the TOML parser untouched: it turns "\\" into one
  // backslash and "\n" into a line feed. The first entry leaves out "old" and "new" to exercise
  // their defaults.
  const Manifest m = parse_manifest(R"(
title = "update to VX7700 V2.0\n\n"
[findsource]
message = "couldn't find files to update"
names = ["_vx7700.exe", "adlib.mdi", "adlibg.mdi"]
[[file]]
kind = "patched"
name = "iff\\256\\gamopts.lbm"
temporary = "gamopts.$$$"
old_size = 1682129
old_checksum = 0x13F406BC
new_size = 1675537
new_checksum = 0x7F0D6D3C
[[file]]
kind = "created"
name = "cfg/nolt"
temporary = "nolt.$$$"
new = "created/nolt.txt"
)",
                                    "m.toml");
  EXPECT_EQ(m.title, "update to VX7700 V2.0\n\n");
  ASSERT_TRUE(m.findsource);
  EXPECT_EQ(m.findsource->names.size(), 3u);
  // ASSERT stops the test here if the count is wrong, before the entries are indexed below.
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].kind, ManifestFile::Kind::patched);
  // Both default paths come from the name, with its backslashes turned into slashes.
  EXPECT_EQ(m.files[0].old_path, "iff/256/gamopts.lbm");
  EXPECT_EQ(m.files[0].new_path, "iff/256/gamopts.lbm");
  EXPECT_EQ(m.files[0].old_checksum, 0x13F406BCu);
  EXPECT_EQ(m.files[0].new_size, 1675537u);
  EXPECT_EQ(m.files[1].kind, ManifestFile::Kind::created);
  EXPECT_EQ(m.files[1].new_path, "created/nolt.txt");
  EXPECT_FALSE(m.files[1].new_size);
  EXPECT_EQ(m.space, SpaceFigure::peak);
  EXPECT_TRUE(m.remove.empty());
  // An ordinary literal needs a second level of escaping: four backslashes here are two in the
  // TOML and one in the name. Unlike default paths, removals keep that backslash. No form is
  // given, so this also relies on the default form allowing removals.
  EXPECT_EQ(parse_manifest("title = \"t\"\nremove = [\"old\\\\intro.dat\", \"docs/readme-1.0.txt\"]\n[[file]]\n"
                           "kind = \"created\"\nname = \"a\"\ntemporary = \"a.$$$\"\n", "m.toml").remove,
            (std::vector<std::string>{"old\\intro.dat", "docs/readme-1.0.txt"}));
  EXPECT_EQ(parse_manifest("title = \"t\"\nspace = \"largest\"\n[[file]]\nkind = \"created\"\nname = \"a\"\n"
                           "temporary = \"a.$$$\"\n", "m.toml").space,
            SpaceFigure::largest);
}

TEST(Manifest, RefusesWhatItCannotMean) {
  // Starts with a line break so that it can follow a title directly, and ends inside the [[file]]
  // table, so keys appended after it belong to that file. Root keys must therefore stand before
  // it.
  const std::string file = "\n[[file]]\nkind = \"patched\"\nname = \"a.exe\"\ntemporary = \"a.$$$\"\n";
  // Each pair is a manifest and a piece of the message it must cause. A case should hold a single
  // fault, because parsing stops at the first one and a second would never be reported.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"title = \"x\"\n[[file]\n", "line"},
      {file, "\"title\" is missing"},
      {"title = \"x\"\n", "no [[file]]"},
      {"title = \"x\"\ntitel = 1\n" + file, "unknown key \"titel\""},
      {"title = \"x\"\nspace = \"most\"\n" + file, "space must be"},
      {"title = \"x\"" + file + "kind2 = 1\n", "unknown key"},
      {"title = \"x\"\n[[file]]\nkind = \"moved\"\nname = \"a\"\ntemporary = \"a.$$$\"\n", "kind must be"},
      {"title = \"x\"\n[[file]]\nkind = \"created\"\nname = \"a\"\ntemporary = \"a.$$$\"\nold_size = 3\n", "created file has no"},
      {"title = \"x\"" + file + "new_size = -1\n", "can't be negative"},
      {"title = \"x\"" + file + "new_checksum = 4294967296\n", "32-bit range"},
      {"title = \"x\"" + file + "new_size = \"12\"\n", "must be an integer"},
      {"title = \"x\"\n[findsource]\nmessage = \"m\"\nnames = [1]\n" + file, "array of strings"},
      {"title = \"x\\u0000y\"" + file, "NUL"},
      {"title = \"x\"\n[findsource]\nmessage = \"m\"\nnames = [\"a\\u0000\"]\n" + file, "NUL"},
      {"title = \"x\"" + file + "old = \"a.exe\\u0000.bak\"\n", "NUL"},
      {"title = \"x\"" + file + "old = \"/srv/game/a.exe\"\n", "relative"},
      {"title = \"x\"" + file + "new = \"/srv/game/a.exe\"\n", "relative"},
      {"title = \"x\"\nremove = \"a.dat\"\n" + file, "remove: must be an array of strings"},
      {"title = \"x\"\nremove = [1]\n" + file, "remove: must be an array of strings"},
      {"title = \"x\"\nform = \"written\"\nremove = [\"b.dat\"]\n" + file, "remove: the written form can't remove files"},
      {"title = \"x\"\nremove = [\"..\\\\b.dat\"]\n" + file, "remove: the name \"..\\\\b.dat\" climbs"},
      {"title = \"x\"\nremove = [\"\"]\n" + file, "remove: an empty name"},
      {"title = \"x\"\nremove = [\"b.$$$\"]\n" + file, "remove: \"b.$$$\" is a temporary name"},
      {"title = \"x\"\nremove = [\"_patch.jnl\"]\n" + file, "remove: \"_patch.jnl\" is a name the applier's commit keeps"},
      {"title = \"x\"\n[[file]]\nkind = \"created\"\nname = \"sub\\\\_old0.$$$\"\ntemporary = \"a.$$$\"\n",
       "file 1: \"sub\\_old0.$$$\" is a name the applier's commit keeps"},
      {"title = \"x\"\nremove = [\"d/b.dat\", \"D\\\\B.DAT\"]\n" + file, "remove: \"D\\B.DAT\" is named twice"},
      {"title = \"x\"\nremove = [\"A.EXE\"]\n" + file, "remove: \"A.EXE\" is also a file the script writes"},
  };
  for (const auto& [text, expected] : cases) {
    try {
      parse_manifest(text, "m.toml");
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the remaining cases.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ManifestError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      // rfind with position 0 can match only at the start, so this demands that the message begin
      // with the origin.
      EXPECT_EQ(std::string(e.what()).rfind("m.toml: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora::composer
