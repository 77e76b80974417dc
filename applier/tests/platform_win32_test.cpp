// What only the Win32 platform has to mind, beside the cases every platform
// shares (platform_contract_test.cpp): device names and a file another
// program holds open.
#include <windows.h>

#include "applier/platform/platform.h"
#include "applier/tests/applier_test_fixture.h"

namespace velmora::applier {
namespace {

using Win32PlatformTest = ScratchDirectoryTest;

TEST_F(Win32PlatformTest, DevicesAreNeverRead) {
  auto host = make_host_platform();
  OpenFailure failure = OpenFailure::missing;
  EXPECT_FALSE(host->open_for_reading("NUL", &failure));
  EXPECT_EQ(failure, OpenFailure::not_regular);
  EXPECT_FALSE(host->open_for_reading("CON"));  // the console is never read as a file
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

}  // namespace
}  // namespace velmora::applier
