/*
 * Runs write_file_atomically against a real directory tree that each test gets fresh. One test
 * replaces a file and checks its content, its mode and the number of entries; the other provokes
 * failures and checks the message and what is left in the directory. Counting directory entries is
 * what reveals a temporary file left behind.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("velmora_atomic_file_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  std::ptrdiff_t entries(const fs::path& dir) const {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }

  fs::path root_;
};

TEST_F(AtomicFile, ReplacesAnOlderFileWholeWithItsMode) {
  fs::create_directories(root_ / "iff/256");
  write_file_atomically(root_ / "iff/256/gamopts.lbm", {bytes("old!")});
  // Three bytes over four: an overwrite in place without truncation would leave "new!".
  const auto head = bytes("ne"), tail = bytes("w");
  write_file_atomically(root_ / "iff/256/gamopts.lbm", {head, tail}, 0755);
  EXPECT_EQ(contents(root_ / "iff/256/gamopts.lbm"), "new");
  EXPECT_EQ(entries(root_ / "iff/256"), 1);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "iff/256/gamopts.lbm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AtomicFile, FailureNamesTheFileAndLeavesNothingBehind) {
  std::ofstream(root_ / "cfg") << "in the way";  // a file where the directory has to be
  std::ofstream(root_ / "dir.exe") << "kept";
  fs::create_directory(root_ / "dir.exe.d");
  // The first and last fail at mkstemp, as their parent is no directory; the middle one gets as
  // far as the rename, which can't put a file over a directory.
  for (const fs::path& target : {root_ / "cfg/nolt", root_ / "dir.exe.d", root_ / "no/such/dir"}) {
    try {
      write_file_atomically(target, {bytes("nolt\r\n")});
      FAIL() << "no error for " << target;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(target.filename().string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(contents(root_ / "cfg"), "in the way");
  // cfg, dir.exe and dir.exe.d; a temporary file left by the failed rename would be a fourth.
  EXPECT_EQ(entries(root_), 3);
}

}  // namespace
}  // namespace velmora
