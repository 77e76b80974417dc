/*
 * Runs write_game_file() in a scratch directory, once over an existing file and once against an
 * obstacle, and looks at both the contents and the number of directory entries left.
 */
#include "payloads/gamedata/file_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace velmora::gamedata {
namespace {

namespace fs = std::filesystem;

class FileOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root_ = fs::path(::testing::TempDir()) / ("velmora_gamedata_output_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
};

TEST_F(FileOutput, MakesDirectoriesAndReplacesAnOlderFileWhole) {
  // The old content is one byte longer than the new, so overwriting in place without truncating
  // would leave "new!".
  write_game_file(root_, {"iff/256/gamopts.lbm", {'o', 'l', 'd', '!'}});
  write_game_file(root_, {"iff/256/gamopts.lbm", {'n', 'e', 'w'}});
  EXPECT_EQ(contents(root_ / "iff/256/gamopts.lbm"), "new");
  // A single entry means that no ".part" file stayed beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "iff/256"), fs::directory_iterator()), 1);
}

TEST_F(FileOutput, FailureNamesTheFileAndLeavesNothingBehind) {
  // A file where the directory "cfg" has to be.
  std::ofstream(root_ / "cfg") << "in the way";
  try {
    write_game_file(root_, {"cfg/nolt", {'n', 'o', 'l', 't', '\r', '\n'}});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cfg/nolt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(contents(root_ / "cfg"), "in the way");
  // Only the obstacle itself remains, so neither a directory nor a partial file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmora::gamedata
