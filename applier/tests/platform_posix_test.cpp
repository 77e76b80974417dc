// What only the POSIX platform has to mind, beside the cases every platform
// shares (platform_contract_test.cpp): links planted at a name, devices
// outside the directory, and permission bits.
#include <sys/stat.h>

#include "applier/platform/platform.h"
#include "applier/tests/applier_test_fixture.h"

namespace velmora::applier {
namespace {

namespace fs = std::filesystem;
using PosixPlatformTest = ScratchDirectoryTest;

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which equals neither mode tested below, so a missing file can't pass.
mode_t mode_of(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(PosixPlatformTest, CreationRemovesAPlantedLinkAndNeverWritesThroughIt) {
  write_file("outside.txt", "precious");
  fs::create_symlink(dir_ / "outside.txt", "new.$$$");
  auto host = make_host_platform();
  IoError why;
  auto out = host->create_exclusive("new.$$$", why);
  ASSERT_TRUE(out) << why.reason;
  // An empty result means success here, so EXPECT_FALSE asserts that the write went through.
  EXPECT_FALSE(out->write("abc", 3));
  EXPECT_FALSE(out->close());
  EXPECT_EQ(read_file("outside.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink("new.$$$"));
  EXPECT_EQ(read_file("new.$$$"), "abc");
}

TEST_F(PosixPlatformTest, ADeviceIsNeverRead) {
  auto host = make_host_platform();
  // Starts at a different value, so not_regular below can only have come from the call.
  OpenFailure why = OpenFailure::missing;
  EXPECT_FALSE(host->open_for_reading("/dev/zero", &why));
  EXPECT_EQ(why, OpenFailure::not_regular);
  EXPECT_EQ(host->entry_kind("/dev/zero"), EntryKind::other);
}

TEST_F(PosixPlatformTest, PermissionBitsPassToTheReplacingFile) {
  // With the usual umask of 022 a new file gets 0644, so neither mode would match unless copied:
  // 0755 adds execute bits, 0600 takes read from group and others.
  for (const mode_t mode : {mode_t{0755}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    write_file("game.exe", "old");
    write_file("game.$$$", "new");
    ASSERT_EQ(::chmod("game.exe", mode), 0);
    auto host = make_host_platform();
    EXPECT_FALSE(host->copy_attributes("game.exe", "game.$$$"));
    EXPECT_EQ(mode_of("game.$$$"), mode);
  }
}

}  // namespace
}  // namespace velmora::applier
