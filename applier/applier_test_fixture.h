// Runs streams through the applier in a scratch directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "applier/applier.h"
#include "applier/recording_platform.h"
#include "common/crc32.h"
#include "payloads/stream_writer.h"

namespace velmora::applier {

// Keeps standard output and standard error apart, so a test can tell which of the two a text went
// to.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test name and process id together keep tests that run in parallel processes out of
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("applier_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    // A killed earlier process with the same id may have left files here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Step out before deleting, because some systems refuse to remove a current directory.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  // Writes `image` followed by `stream` as the patch file and runs it.
  RunResult run_bytes(const std::vector<std::uint8_t>& stream, std::optional<std::uint64_t> free = 1u << 30,
                      const std::string& image = "IMAGE") {
    {
      // The inner scope closes the file, so its bytes are all written out before the run opens it.
      std::ofstream f("patch.bin", std::ios::binary);
      f << image;
      f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    RecordingPlatform platform("patch.bin");
    platform.set_free_space(free);
    const int status = run_applier(platform);
    // Removed before returning, so that a test finds only its own files and those of the run.
    std::filesystem::remove("patch.bin");
    return {status, platform.out, platform.err};
  }
  RunResult run(const StreamWriter& w, std::optional<std::uint64_t> free = 1u << 30) {
    return run_bytes(w.finish(), free);
  }


 public:
  static void write_file(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  // A file that can't be opened reads as an empty string; use exists() to tell a missing file from
  // an empty one.
  static std::string read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  static bool exists(const std::string& name) { return std::filesystem::exists(name); }

 protected:
  std::filesystem::path dir_, previous_;
};

inline constexpr std::string_view kSuccess = "\npatch successfully applied\n";

}  // namespace velmora::applier
