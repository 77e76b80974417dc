// The host platform on a real directory: DOS names, exclusive creation,
// special files, links, attributes and the directory lock.
#include <sys/stat.h>

#include "applier/applier_test_fixture.h"
#include "applier/platform.h"

namespace velmora::applier {
namespace {

namespace fs = std::filesystem;
using PosixPlatformTest = ScratchDirectoryTest;

// Gives the permission bits without the file type, so 0100755 becomes 0755. A file that can't be
// examined gives 0, which matches none of the modes expected here.
mode_t mode_of(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(PosixPlatformTest, NamesResolveIgnoringCaseAtEitherSeparator) {
  fs::create_directories("IFF/256");
  write_file("IFF/256/GAMOPTS.LBM", "old");
  write_file("gamopts.$$$", "new");
  auto host = make_host_platform();
  const auto old_file = host->open_for_reading("iff\\256\\gamopts.lbm");
  ASSERT_TRUE(old_file);
  EXPECT_EQ(old_file->size(), 3u);
  // The call returns an optional error, so false means success.
  EXPECT_FALSE(host->rename_file("gamopts.$$$", "iff/256/gamopts.lbm"));
  EXPECT_EQ(read_file("IFF/256/GAMOPTS.LBM"), "new");
  // The rename has to land in the existing "IFF"; a lower-case directory beside it would mean that
  // the name was taken literally.
  EXPECT_FALSE(exists("iff"));
  EXPECT_FALSE(exists("gamopts.$$$"));
}

TEST_F(PosixPlatformTest, CreationRemovesAPlantedLinkAndNeverWritesThroughIt) {
  write_file("outside.txt", "precious");
  fs::create_symlink(dir_ / "outside.txt", "new.$$$");
  auto host = make_host_platform();
  IoError why;
  auto out = host->create_exclusive("new.$$$", why);
  ASSERT_TRUE(out) << why.reason;
  EXPECT_FALSE(out->write("abc", 3));
  EXPECT_FALSE(out->close());
  // Writing through the link would have changed this file. The next two checks show that the name
  // now holds a plain file of its own.
  EXPECT_EQ(read_file("outside.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink("new.$$$"));
  EXPECT_EQ(read_file("new.$$$"), "abc");
  fs::create_directory("dir.$$$");
  // Unlike a link, a real directory at the name is left alone and the creation fails.
  EXPECT_FALSE(host->create_exclusive("dir.$$$", why));
}

TEST_F(PosixPlatformTest, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  fs::create_directory("dir");
  auto host = make_host_platform();
  // A plain blocking open of a FIFO waits for a writer, and none ever comes here, so a wrong open
  // would hang the test.
  for (const char* name : {"fifo", "dir", "/dev/zero"}) {
    // Starts at a different value, so the check passes only if the call really sets it.
    OpenFailure why = OpenFailure::missing;
    EXPECT_FALSE(host->open_for_reading(name, &why)) << name;
    EXPECT_EQ(why, OpenFailure::not_regular) << name;
  }
  OpenFailure why = OpenFailure::not_regular;
  EXPECT_FALSE(host->open_for_reading("missing", &why));
  EXPECT_EQ(why, OpenFailure::missing);
  EXPECT_EQ(host->entry_kind("fifo"), EntryKind::other);
  EXPECT_EQ(host->entry_kind("dir"), EntryKind::directory);
}

TEST_F(PosixPlatformTest, ALinkedDirectoryLeadsOutside) {
  fs::create_directories("real/sub");
  fs::create_directory_symlink("/tmp", "linked");
  auto host = make_host_platform();
  EXPECT_TRUE(host->stays_inside("real\\sub\\file"));
  // Directories that don't exist yet can't lead elsewhere, so they count as inside.
  EXPECT_TRUE(host->stays_inside("not\\made\\yet"));
  EXPECT_FALSE(host->stays_inside("linked\\file"));
  // The link is named "linked"; finding it in capitals shows that this check ignores case too.
  EXPECT_FALSE(host->stays_inside("LINKED/x/file"));
}

TEST_F(PosixPlatformTest, AttributesPassToTheReplacingFile) {
  // One mode has the executable bits and the other is closed to group and others. Neither is what
  // a newly written file usually gets, so a match must come from the copy.
  for (const mode_t mode : {mode_t{0755}, mode_t{0600}}) {
    write_file("game.exe", "old");
    write_file("game.$$$", "new");
    ASSERT_EQ(::chmod("game.exe", mode), 0);
    auto host = make_host_platform();
    EXPECT_FALSE(host->copy_attributes("game.exe", "game.$$$"));
    EXPECT_EQ(mode_of("game.$$$"), mode);
  }
}

// What a commit relies on: the old file keeps a second name while the new
// one replaces it, and a stale file at that name is replaced.
TEST_F(PosixPlatformTest, ASecondNameKeepsTheOldFileWhenItIsReplaced) {
  write_file("game.exe", "old");
  write_file("_old0.$$$", "stale");
  write_file("_new0.$$$", "new");
  auto host = make_host_platform();
  // Linking has to come before the rename. The rename only moves the name "game.exe" to the new
  // file, so the old content lives on under its second name.
  EXPECT_FALSE(host->link_file("game.exe", "_old0.$$$"));
  EXPECT_FALSE(host->rename_file("_new0.$$$", "game.exe"));
  EXPECT_EQ(read_file("game.exe"), "new");
  EXPECT_EQ(read_file("_old0.$$$"), "old");
  // Here true means an error: a missing source must be reported and must leave nothing at the new
  // name.
  EXPECT_TRUE(host->link_file("missing", "_old1.$$$"));
  EXPECT_FALSE(exists("_old1.$$$"));
}

TEST_F(PosixPlatformTest, OneRunAtATimeHoldsTheDirectory) {
  auto first = make_host_platform();
  // Two platforms in one process stand for two runs, so the lock must also hold between separate
  // opens within a process.
  auto second = make_host_platform();
  EXPECT_TRUE(first->lock_current_directory());
  EXPECT_FALSE(second->lock_current_directory());  // after a short wait
  // Destroying the holder is what frees the lock; the interface is given no unlock call here.
  first.reset();
  EXPECT_TRUE(second->lock_current_directory());
}

}  // namespace
}  // namespace velmora::applier
