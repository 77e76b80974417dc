// The Windows platform on a real directory: names, replacement, devices, a
// file in use, free space and the directory lock.
#include <windows.h>

#include "applier/applier_test_fixture.h"
#include "applier/platform.h"

namespace velmora::applier {
namespace {

namespace fs = std::filesystem;
using Win32PlatformTest = ScratchDirectoryTest;

TEST_F(Win32PlatformTest, NamesWorkAtEitherSeparatorInAnyCase) {
  fs::create_directories("IFF/256");
  write_file("IFF/256/GAMOPTS.LBM", "old");
  write_file("gamopts.$$$", "new");
  auto host = make_host_platform();
  EXPECT_EQ(host->open_for_reading("iff\\256\\gamopts.lbm")->size(), 3u);
  EXPECT_FALSE(host->rename_file("gamopts.$$$", "iff/256/gamopts.lbm"));
  EXPECT_EQ(read_file("IFF/256/GAMOPTS.LBM"), "new");
  EXPECT_FALSE(exists("gamopts.$$$"));
  EXPECT_TRUE(host->stays_inside("iff\\256\\new\\file"));
}

TEST_F(Win32PlatformTest, CreationReplacesWhatStoodThereAndDevicesAreNeverRead) {
  write_file("t.$$$", "left from before");
  fs::create_directory("dir");
  auto host = make_host_platform();
  IoError why;
  auto out = host->create_exclusive("t.$$$", why);
  ASSERT_TRUE(out) << why.reason;
  EXPECT_FALSE(out->write("ab", 2));
  EXPECT_FALSE(out->close());
  EXPECT_EQ(read_file("t.$$$"), "ab");
  EXPECT_FALSE(host->create_exclusive("dir", why));
  for (const char* name : {"dir", "NUL"}) {
    OpenFailure failure = OpenFailure::missing;
    EXPECT_FALSE(host->open_for_reading(name, &failure)) << name;
    EXPECT_EQ(failure, OpenFailure::not_regular) << name;
  }
  EXPECT_FALSE(host->open_for_reading("CON"));  // the console is never read as a file
  OpenFailure failure = OpenFailure::not_regular;
  EXPECT_FALSE(host->open_for_reading("missing.txt", &failure));
  EXPECT_EQ(failure, OpenFailure::missing);
}

// Windows can't replace a file another program holds open: a clear error,
// and the file keeps its content.
TEST_F(Win32PlatformTest, AFileInUseIsNotReplaced) {
  write_file("game.exe", "old");
  write_file("game.$$$", "new");
  const HANDLE held = ::CreateFileW(L"game.exe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto host = make_host_platform();
  const auto error = host->rename_file("game.$$$", "game.exe");
  ::CloseHandle(held);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->reason.empty());
  EXPECT_EQ(read_file("game.exe"), "old");
  EXPECT_EQ(read_file("game.$$$"), "new");
}

// What a commit relies on: the old file keeps a second name while the new
// one replaces it, a stale file at that name is replaced, and the kept file
// goes afterwards even when it is read-only.
TEST_F(Win32PlatformTest, ASecondNameKeepsTheOldFileWhenItIsReplaced) {
  write_file("game.exe", "old");
  write_file("_old0.$$$", "stale");
  write_file("_new0.$$$", "new");
  auto host = make_host_platform();
  EXPECT_FALSE(host->link_file("game.exe", "_old0.$$$"));
  EXPECT_FALSE(host->rename_file("_new0.$$$", "game.exe"));
  EXPECT_EQ(read_file("game.exe"), "new");
  EXPECT_EQ(read_file("_old0.$$$"), "old");
  ASSERT_TRUE(::SetFileAttributesW(L"_old0.$$$", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(host->remove_file("_old0.$$$"));
  EXPECT_FALSE(exists("_old0.$$$"));
}

TEST_F(Win32PlatformTest, FreeSpaceAndOneRunAtATime) {
  auto first = make_host_platform();
  auto second = make_host_platform();
  const auto free = first->free_space();
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(first->lock_current_directory());
  EXPECT_FALSE(second->lock_current_directory());  // after a short wait
  first.reset();
  EXPECT_TRUE(second->lock_current_directory());
}

}  // namespace
}  // namespace velmora::applier
