// Fixtures for the applier's tests: ApplierTest runs streams through the
// interpreter on the in-memory platform, with the faults a test may put
// there (faulty_platform.h); ScratchDirectoryTest gives a test a directory
// of its own on the disk, for the host platform and the program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "applier/applier.h"
#include "applier/in_memory_run.h"
#include "applier/tests/faulty_platform.h"
#include "common/crc32.h"
#include "stream/writer/stream_writer.h"

namespace velmora::applier {

struct RunResult {
  int status;
  std::string out;
  std::string err;
  std::uint64_t created;  // files the run created (its targets, its journal)
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// `n` bytes that repeat no pattern, the same for the same seed.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class ApplierTest : public ::testing::Test {
 protected:
  // Runs `image` (an ELF header unless given) followed by `stream` as the
  // patch file, with `free` bytes free; the console texts are this run's
  // only.
  RunResult run_bytes(const std::vector<std::uint8_t>& stream, std::optional<std::uint64_t> free = 1u << 30,
                      const std::vector<std::uint8_t>& image = in_memory_program({})) {
    platform_.set_free_space(free);
    return run_as_arranged(stream, image);
  }
  // The same on the platform as the test arranged it.
  RunResult run_as_arranged(const std::vector<std::uint8_t>& stream,
                            const std::vector<std::uint8_t>& image = in_memory_program({})) {
    std::vector<std::uint8_t> program = image;
    program.insert(program.end(), stream.begin(), stream.end());
    platform_.add_file("patch.exe", std::move(program));
    const std::size_t out_before = platform_.out.size(), err_before = platform_.err.size();
    const std::uint64_t created_before = platform_.created();
    const int status = run_applier(platform_);
    const std::uint64_t created = platform_.created() - created_before;
    platform_.remove_file("patch.exe");
    return {status, platform_.out.substr(out_before), platform_.err.substr(err_before), created};
  }
  RunResult run(const stream::StreamWriter& w, std::optional<std::uint64_t> free = 1u << 30) {
    return run_bytes(w.finish(), free);
  }

  void write_file(const std::string& name, const std::string& content) { platform_.add_file(name, bytes(content)); }
  std::string read_file(const std::string& name) const {
    const auto* content = platform_.file(name);
    return content ? std::string(content->begin(), content->end()) : std::string();
  }
  bool exists(const std::string& name) const { return platform_.exists(name); }

  FaultyPlatform platform_;
};

class ScratchDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("applier_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  static void write_file(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static bool exists(const std::string& name) { return std::filesystem::exists(name); }

  std::filesystem::path dir_, previous_;
};

// The demo stream: creates new.txt holding "abc".
inline const std::vector<std::uint8_t> kDemoStream{
    0x64, 0x65, 0x6D, 0x6F, 0x0A, 0x00, 0x6E, 0x65, 0x77, 0x2E, 0x24, 0x24, 0x24, 0x00, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x03, 0x00, 0x00, 0x00, 0xD0, 0x98, 0x65, 0xCA, 0x6E, 0x65,
    0x77, 0x2E, 0x24, 0x24, 0x24, 0x00, 0x6E, 0x65, 0x77, 0x2E, 0x74, 0x78, 0x74, 0x00,  // data
    0x01, 0x02, 0x0C, 0x03, 0x06, 0x00,                                                  // commands
    0x06, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00};                                     // trailer

inline constexpr std::string_view kSuccess = "\npatch successfully applied\n";

// A stream that replaces a.dat ("old" to "new") and moves a second new file
// to "_old0.$$$", the name under which the commit keeps a.dat's old
// version until it is done. Applied, the commit would remove that file
// with its backups and report success.
inline stream::StreamWriter stream_naming_a_backup() {
  stream::StreamWriter w;
  w.opentarget("a.$$$", 3);
  w.insert(bytes("new"));
  w.closetarget(3, crc32(bytes("new")));
  w.movefile("a.$$$", "a.dat");
  w.opentarget("b.$$$", 4);
  w.insert(bytes("kept"));
  w.closetarget(4, crc32(bytes("kept")));
  w.movefile("b.$$$", "_old0.$$$");
  w.end();
  return w;
}
inline constexpr std::string_view kBackupNameRefusal = "can't move b.$$$ to _old0.$$$: the update's own name\n";

}  // namespace velmora::applier
