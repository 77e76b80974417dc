// The installation and free-space checks.
#include "applier/tests/applier_test_fixture.h"

namespace velmora::applier {
namespace {

using stream::Command;

// The three cases share one installation, in which `a` and `c` exist and `b` doesn't. An empty
// list passes, and one missing name among three is enough to end the run.
TEST_F(ApplierTest, Findsource) {
  write_file("a", "");
  write_file("c", "");
  struct Case {
    std::vector<std::string> names;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"a", "c"}, 0, ""},
      {{"a", "b", "c"}, 255, "couldn't find files [] 100%\n"},  // the stream's words as format text
  };
  for (const auto& c : cases) {
    stream::StreamWriter w;
    // The format holds `%s` and `%%`. The expected text shows the first replaced by nothing, so
    // the message doesn't name `b`, and the second by a single percent sign.
    w.findsource("couldn't find files [%s] 100%%", c.names);
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ApplierTest, FindsourceRefusesMoreThanThreeNamesBeforeReadingAny) {
  stream::StreamWriter w;
  // Built from raw pieces, because the count has to disagree with the names that follow it.
  w.raw_command(Command::findsource);
  w.raw_string("missing");
  w.raw_byte(4);  // and no names: reading one would be a read error
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "too many files in findsource\n");
}

TEST_F(ApplierTest, Checksource) {
  write_file("game.exe", "old version");
  write_file("empty.dat", "");
  const std::uint32_t old_crc = crc32(bytes("old version"));
  const std::uint32_t new_crc = crc32(bytes("new one"));
  struct Case {
    std::string name;
    std::string content;  // written to name first, unless empty
    std::uint32_t old_size;
    std::uint32_t old_crc;
    std::string err;
  };
  // "old version" is 11 bytes, so "old versioN" has the right size and only its CRC gives it away.
  // The size 3,000,000,000 is past the signed 32-bit range and must still print as a positive
  // number.
  const Case cases[] = {
      {"game.exe", "", 11, old_crc, ""},
      {"GAME.EXE", "", 11, old_crc, ""},
      {"game.exe", "new one", 11, old_crc, "file is already patched\n"},
      {"game.exe", "old versioN", 11, old_crc, "unable to patch 'game.exe' file is different\nsize should be 11\n\n"},
      {"gone.exe", "", 11, old_crc, "unable to patch 'gone.exe' file is different\nsize should be 11\n\n"},
      {"gone.exe", "", 0, 0, ""},  // recorded as empty: a missing file matches
      {"big.dat", "x", 3'000'000'000u, 1,
       "unable to patch 'big.dat' file is different\nsize should be 3000000000\n\n"},
  };
  for (const auto& c : cases) {
    // A case with no content uses what is already there: game.exe as last restored, or no file at
    // all for gone.exe.
    if (!c.content.empty()) write_file(c.name, c.content);
    stream::StreamWriter w;
    w.checksource(c.name, c.old_size, c.old_crc, 7, new_crc);
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 255) << c.name;
    // Puts back what a case may have overwritten, so that the next one starts from the old
    // version.
    write_file("game.exe", "old version");
  }
}

TEST_F(ApplierTest, Checkspace) {
  struct Case {
    std::optional<std::uint64_t> free;
    std::uint32_t required;
    std::string err;
  };
  // Free space equal to the requirement is enough, and one byte less is not. 100 GiB reads as
  // 0x7FFFFFFF, which just meets that requirement. 0x80000000 is negative as a signed number, so
  // even 0 bytes free satisfy it.
  const Case cases[] = {
      {40'484'862, 40'484'862, ""},
      {40'484'861, 40'484'862, "not enough free disk space to apply patch\nrequires 40484862 found 40484861\n\n"},
      {100ull << 30, 0x7FFF'FFFF, ""},  // large disks read as the largest signed value
      {0, 0x8000'0000u, ""},            // compared as signed numbers
      {std::nullopt, 1, "error in getfree\n"},
  };
  for (const auto& c : cases) {
    stream::StreamWriter w;
    w.checkspace(c.required);
    w.end();
    const auto r = run(w, c.free);
    EXPECT_EQ(r.err, c.err) << c.required;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
  }
}

}  // namespace
}  // namespace velmora::applier
