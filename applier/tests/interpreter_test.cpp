// The commands that write, move and verify files.
#include "applier/tests/applier_test_fixture.h"

namespace velmora::applier {
namespace {

using stream::Command;

// A target written with `content` and closed against `content`'s identity.
void write_created(stream::StreamWriter& w, const std::string& temp, const std::string& content) {
  // Leaves the target closed but still under its temporary name, so a caller that wants it in
  // place adds a movefile.
  w.opentarget(temp, static_cast<std::uint32_t>(content.size()));
  w.insert(bytes(content));
  w.closetarget(static_cast<std::uint32_t>(content.size()), crc32(bytes(content)));
}

TEST_F(ApplierTest, ChecksumMismatchStopsTheRun) {
  // The first pair claims 4 bytes where 3 are written. The second has the right size, so only its
  // checksum can stop the run.
  for (auto [size, checksum] : {std::pair{4u, 0xCA6598D0u}, std::pair{3u, 0xCA6598D1u}}) {
    stream::StreamWriter w;
    w.opentarget("new.$$$", 3);
    w.insert(bytes("abc"));
    w.closetarget(size, checksum);
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "checksum failure on new.$$$\n");
    EXPECT_FALSE(exists("new.$$$"));  // a failed run takes away what it wrote
  }
}

TEST_F(ApplierTest, RebuildsFromOldFileWithEveryEdit) {
  const std::string old_text = "0123456789abcdefghij";
  write_file("old.txt", old_text);
  // The three 0xFF bytes are what copy gives outside the old file: two past its end and one before
  // its start. With them the result is 19 bytes.
  const std::string want = std::string("01XY4562--defg0j") + "\xFF\xFF" + "\xFF";
  stream::StreamWriter w;
  w.opentarget("old.$$$", static_cast<std::uint32_t>(want.size()));
  w.opensource("old.txt");
  w.copy(2);                // 01
  w.replace(bytes("XY"));   // skips 23
  w.copy(3);                // 456
  w.seek(-5);               // back to 2
  w.copy(1);                // 2
  // An insert leaves the source position alone: it is still 3 after the copied 2, which is why a
  // seek of 10 reaches 13.
  w.insert(bytes("--"));
  w.seek(10);               // to 13 = 'd'
  w.copy(4);                // defg
  // The far forms are written by hand, the command and then its long, so that they run here with
  // distances as short as 17 and 18.
  w.raw_command(Command::backfar);
  w.raw_long(17);           // to 0
  w.copy(1);                // 0
  w.raw_command(Command::skipfar);
  w.raw_long(18);           // to 19 = 'j'
  w.copy(3);                // j, then two bytes past the end
  // The old file is 20 bytes and the last copy began at 19, so the position is at most 22 and 30
  // back always lands before offset 0.
  w.seek(-30);              // before the start
  w.copy(1);
  w.closesource();
  w.closetarget(static_cast<std::uint32_t>(want.size()), crc32(bytes(want)));
  // Source and target are both closed by now, and the move replaces the very file the source was
  // read from.
  w.movefile("old.$$$", "old.txt");
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "patching old.txt ... completed\n" + std::string(kSuccess));
  EXPECT_EQ(read_file("old.txt"), want);
}

// Directories are made at either separator; a name under a directory
// that can't be made ends the run with both names and the reason.
TEST_F(ApplierTest, MovefileMakesDirectoriesAtEitherSeparator) {
  platform_.add_directory("there");
  stream::StreamWriter w;
  write_created(w, "a.$$$", "A");
  w.movefile("a.$$$", "x\\y\\a.txt");  // makes x and x\y
  write_created(w, "b.$$$", "B");
  w.movefile("b.$$$", "there/b.txt");  // directory exists: arrives
  write_created(w, "c.$$$", "C");
  w.movefile("c.$$$", "cfg/c.txt");  // makes cfg
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 0) << r.err;
  // No source is opened in this stream, so no "patching" text comes before each "completed".
  EXPECT_EQ(r.out, "completed\ncompleted\ncompleted\n" + std::string(kSuccess));
  // Written with backslashes and found with slashes: both spellings lead to the same file.
  EXPECT_EQ(read_file("x/y/a.txt"), "A");
  EXPECT_EQ(read_file("there/b.txt"), "B");
  EXPECT_EQ(read_file("cfg/c.txt"), "C");
  EXPECT_FALSE(exists("c.$$$"));

  write_file("game.dat", "in the way of a directory");
  stream::StreamWriter blocked;
  write_created(blocked, "d.$$$", "D");
  blocked.movefile("d.$$$", "game.dat\\d.txt");
  blocked.end();
  const auto failed = run(blocked);
  EXPECT_EQ(failed.status, 255);
  // The message keeps the name as the stream spelled it, backslash included.
  EXPECT_EQ(failed.err, "can't move d.$$$ to game.dat\\d.txt: No such file or directory\n");
  // The target had closed with a matching checksum, yet the failed move still takes it away.
  EXPECT_FALSE(exists("d.$$$"));
}

TEST_F(ApplierTest, MovefileReplacesAndLaterCommandsReadTheNewVersion) {
  write_file("data.txt", "old");
  stream::StreamWriter w;
  write_created(w, "data.$$$", "new");
  w.movefile("data.$$$", "data.txt");
  // Passes only if it reads what the first move put in place: "new" fits the first size and
  // checksum, while "old" would fit neither pair. The run ends with "newt" and succeeds, so the
  // second pair is not held against what is written later.
  w.checksource("data.txt", 3, crc32(bytes("new")), 4, crc32(bytes("next")));
  // The temporary name is free again, since the first move took its file away.
  w.opentarget("data.$$$", 4);
  w.opensource("data.txt");
  w.copy(3);
  w.insert(bytes("t"));
  w.closesource();
  w.closetarget(4, crc32(bytes("newt")));
  w.movefile("data.$$$", "data.txt");
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("data.txt"), "newt");
  // The whole listing is compared, so a leftover temporary file or a kept copy of the old version
  // would fail here.
  EXPECT_EQ(platform_.file_names(), (std::vector<std::string>{"data.txt"}));
}

TEST_F(ApplierTest, OpentargetEmptiesAnExistingFile) {
  // Longer than the two bytes written next, so any part of it that survived would show after "ab".
  write_file("t.$$$", "something long");
  stream::StreamWriter w;
  write_created(w, "t.$$$", "ab");
  w.end();
  EXPECT_EQ(run(w).status, 0);
  // A target that is closed but never moved stays under its own name when the run succeeds, unlike
  // after a failed one.
  EXPECT_EQ(read_file("t.$$$"), "ab");
}

TEST_F(ApplierTest, StateErrors) {
  // Shared by all the cases. It has to outlast each failed run, because later cases open it again.
  write_file("old.txt", "old");
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each gets its writer
    // as the argument.
    void (*build)(stream::StreamWriter&);
    const char* err;
  };
  // Each case breaks one rule on the order of commands or names a file that can't be opened. A
  // seek without a source is tried at 2, -300 and -70,000, the last too far for 16 bits.
  const Case cases[] = {
      {"opentarget twice", [](stream::StreamWriter& w) { w.opentarget("a", 0); w.opentarget("b", 0); }, "target already open"},
      {"move not written", [](stream::StreamWriter& w) { w.movefile("old.txt", "new.txt"); }, "can't move old.txt to new.txt: this update did not write it"},
      {"closetarget none", [](stream::StreamWriter& w) { w.closetarget(0, 0); }, "target not open"},
      {"opensource twice", [](stream::StreamWriter& w) { w.opensource("old.txt"); w.opensource("old.txt"); }, "source already open"},
      {"closesource twice", [](stream::StreamWriter& w) { w.opensource("old.txt"); w.closesource(); w.closesource(); }, "source not open"},
      {"insert no target", [](stream::StreamWriter& w) { w.insert(bytes("x")); }, "target not open"},
      {"copy no target", [](stream::StreamWriter& w) { w.opensource("old.txt"); w.copy(1); }, "target not open"},
      {"copy no source", [](stream::StreamWriter& w) { w.opentarget("a", 300); w.copy(300); }, "source not open"},
      {"replace no source", [](stream::StreamWriter& w) { w.opentarget("a", 2); w.replace(bytes("xy")); }, "source not open"},
      {"skip no source", [](stream::StreamWriter& w) { w.seek(2); }, "source not open"},
      {"back no source", [](stream::StreamWriter& w) { w.seek(-300); }, "source not open"},
      {"backfar no source", [](stream::StreamWriter& w) { w.seek(-70'000); }, "source not open"},
      {"opensource missing", [](stream::StreamWriter& w) { w.opensource("gone.txt"); }, "couldn't open gone.txt"},
      {"opentarget impossible", [](stream::StreamWriter& w) { w.opentarget("no/dir/t", 0); }, "couldn't open no/dir/t"},
  };
  for (const auto& c : cases) {
    stream::StreamWriter w;
    c.build(w);
    // The end command follows the faulty one in every stream, so a run that overlooked the fault
    // would finish and not return 255.
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, 255) << c.what;
    // The whole error text is compared, so a second message after the first would fail the case
    // too.
    EXPECT_EQ(r.err, std::string(c.err) + "\n") << c.what;
  }
}

}  // namespace
}  // namespace velmora::applier
