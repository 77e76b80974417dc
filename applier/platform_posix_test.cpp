// The host platform on a real directory: DOS names, replacement, directories.
#include "applier/applier_test_fixture.h"
#include "applier/platform.h"

namespace velmora::applier {
namespace {

using PosixPlatformTest = ScratchDirectoryTest;

TEST_F(PosixPlatformTest, NamesResolveIgnoringCaseAtEitherSeparator) {
  std::filesystem::create_directories("IFF/256");
  write_file("IFF/256/GAMOPTS.LBM", "old");
  write_file("gamopts.$$$", "new");
  auto host = make_host_platform();
  const auto old_file = host->open_for_reading("iff\\256\\gamopts.lbm");
  ASSERT_TRUE(old_file);
  EXPECT_EQ(old_file->size(), 3u);
  host->replace_file("gamopts.$$$", "iff/256/gamopts.lbm");
  EXPECT_EQ(read_file("IFF/256/GAMOPTS.LBM"), "new");
  EXPECT_FALSE(exists("iff"));
  EXPECT_FALSE(exists("gamopts.$$$"));
}

TEST_F(PosixPlatformTest, DirectoriesAndOutputFilesArriveOnTheDisk) {
  auto host = make_host_platform();
  host->make_directory("cfg");
  auto out = host->create_for_writing("cfg\\nolt.$$$");
  ASSERT_TRUE(out);
  out->write("abc", 3);
  out->close();
  EXPECT_EQ(read_file("cfg/nolt.$$$"), "abc");
  EXPECT_FALSE(host->open_for_reading("cfg"));  // a directory is no file to read
  EXPECT_FALSE(host->create_for_writing("missing\\x.$$$"));
}

}  // namespace
}  // namespace velmora::applier
