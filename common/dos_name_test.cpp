/*
 * Resolves relative names inside a temporary tree that has an upper-case branch and a lower-case
 * file, so both directions of case mapping are covered on a case-sensitive file system.
 */
#include "common/dos_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class DosNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dos_name_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "IFF" / "256");
    std::ofstream(dir_ / "IFF" / "256" / "GAMOPTS.LBM") << "x";
    std::ofstream(dir_ / "readme.txt") << "x";
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process isn't left in one that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_;
};

TEST_F(DosNameTest, MapsBackslashes) { EXPECT_EQ(dos_to_host_separators("cfg\\a\\b.ico"), "cfg/a/b.ico"); }

TEST_F(DosNameTest, ResolvesEachComponentIgnoringCase) {
  EXPECT_EQ(resolve_dos_name("iff/256/gamopts.lbm"), "IFF/256/GAMOPTS.LBM");
  EXPECT_EQ(resolve_dos_name("iff\\256\\gamopts.lbm"), "IFF/256/GAMOPTS.LBM");
  EXPECT_EQ(resolve_dos_name("README.TXT"), "readme.txt");
}

TEST_F(DosNameTest, ExactNamesAndNewNamesKeepTheirSpelling) {
  EXPECT_EQ(resolve_dos_name("readme.txt"), "readme.txt");
  // iff matches IFF, New has no match there, and from then on the given spelling stays.
  EXPECT_EQ(resolve_dos_name("iff/New/File.$$$"), "IFF/New/File.$$$");
  EXPECT_EQ(resolve_dos_name("nolt.$$$"), "nolt.$$$");
}

}  // namespace
}  // namespace velmora
