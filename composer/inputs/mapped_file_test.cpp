#include "composer/inputs/mapped_file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from page to page and from a file of zeros.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return bytes;
}

// Reads every page of `file`, as a pass of the diff does (through a
// volatile sink, which the optimizer can't drop).
void touch(const MappedFile& file) {
  volatile std::uint8_t sink = 0;
  const auto bytes = file.bytes();
  for (std::size_t i = 0; i < bytes.size(); i += 4096) sink = static_cast<std::uint8_t>(sink + bytes[i]);
}

// `path` as the library's own file calls reach it at any length: on
// Windows in the long form ("\\?\" before its absolute path).
fs::path any_length(const fs::path& path) {
#ifdef _WIN32
  return L"\\\\?\\" + fs::absolute(path).native();
#else
  return path;
#endif
}

// Whether the system keeps a mapping's pages when asked to let go of them:
// Wine's VirtualUnlock only unlocks.
bool keeps_pages_let_go() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("mapped_file_test_") + info->name());
    take_down();
    fs::create_directories(dir_);
  }
  void TearDown() override { take_down(); }

  // A directory name of 100 characters: three deep pass 260.
  static inline const std::string kLongPart = std::string(100, 'd');

  // Removes the test's directory, a tree past 260 characters name by name
  // first: MinGW's directory listing takes a path that long for the current
  // directory, and removing the whole tree would list that.
  void take_down() {
    std::error_code ignored;
    fs::path deep = any_length(dir_ / kLongPart / kLongPart / kLongPart);
    fs::remove(deep / "version.bin", ignored);
    for (int level = 0; level < 3; ++level, deep = deep.parent_path()) fs::remove(deep, ignored);
    fs::remove_all(dir_);
  }

  fs::path put(const fs::path& path, const std::vector<std::uint8_t>& content) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  static std::vector<std::uint8_t> read_back(const MappedFile& file) {
    return {file.bytes().begin(), file.bytes().end()};
  }

  fs::path dir_;
};

TEST_F(MappedFileTest, MapsAFileAsItsBytes) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{3 * 65536 + 17}}) {
    SCOPED_TRACE(size);
    const auto content = pattern(size);
    const MappedFile file(put(dir_ / "version.bin", content));
    EXPECT_EQ(read_back(file), content);
  }
  const MappedFile empty(put(dir_ / "empty.bin", {}));
  EXPECT_TRUE(empty.bytes().empty());
  EXPECT_TRUE(MappedFile().bytes().empty());
}

// Windows takes a name longer than the classic 260 characters in its long
// form only: the mapping asks for it (Wine takes either).
TEST_F(MappedFileTest, MapsAFileFarDownATree) {
  const fs::path deep = dir_ / kLongPart / kLongPart / kLongPart;
  const fs::path made = any_length(deep);
  fs::create_directories(made);
  const auto content = pattern(5000);
  put(made / "version.bin", content);
  ASSERT_GT((deep / "version.bin").native().size(), 300u);
  EXPECT_EQ(read_back(MappedFile(deep / "version.bin")), content);
}

// The reason is the system's own words, without the period and line end
// Windows puts after them.
TEST_F(MappedFileTest, RefusesWhatIsNoReadableRegularFile) {
#ifdef _WIN32
  const fs::path device = "NUL";
  const std::optional<std::string> missing;  // worded by the system's language
#else
  const fs::path device = "/dev/null";
  const std::optional<std::string> missing = "No such file or directory";
#endif
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {dir_, "not a regular file"},
      {device, "not a regular file"},
      {dir_ / "missing.bin", missing},
      {dir_ / "missing" / "version.bin", missing},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path.string());
    try {
      const MappedFile file(path);
      ADD_FAILURE() << "mapped";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      const std::string start = path.string() + ": can't be read: ";
      ASSERT_EQ(text.substr(0, start.size()), start);
      const std::string why = text.substr(start.size());
      if (reason) {
        EXPECT_EQ(why, *reason);
      }
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(why.find_first_of(".\r\n"), std::string::npos);
    }
  }
}

// Pages let go of read the same bytes again, also while a limit of no bytes
// lets go of them all the time, and while mappings change hands under it.
TEST_F(MappedFileTest, PagesLetGoOfReadTheSameBytes) {
  const auto content = pattern(1 << 20);
  MappedFile file(put(dir_ / "old.bin", content), MappedFile::Reading::anywhere);
  touch(file);
  file.release_pages();
  EXPECT_EQ(read_back(file), content);

  const ResidentPagesLimit limit(0);
  MappedFile other(put(dir_ / "new.bin", pattern(3 << 20)), MappedFile::Reading::in_passes);
  for (int pass = 0; pass < 20; ++pass) {
    MappedFile moved(std::move(file));
    EXPECT_TRUE(file.bytes().empty());
    file = std::move(moved);
    touch(other);
    ASSERT_EQ(read_back(file), content);
  }
  other = MappedFile();
  EXPECT_TRUE(other.bytes().empty());
}

// The file pages held rise as a mapping is read and fall once it lets go of
// them.
TEST_F(MappedFileTest, LettingGoLowersTheFilePagesHeld) {
  constexpr std::size_t kSize = 16 << 20;
  const MappedFile file(put(dir_ / "version.bin", pattern(kSize)));
  const std::uint64_t before = resident_file_bytes();
  touch(file);
  const std::uint64_t read = resident_file_bytes();
  EXPECT_GE(read, before + kSize / 2);
  if (keeps_pages_let_go()) GTEST_SKIP() << "this system keeps the pages let go of";
  file.release_pages();
  EXPECT_LE(resident_file_bytes(), read - kSize / 2);
}

TEST_F(MappedFileTest, OnlyOneLimitLivesAtATime) {
  {
    const ResidentPagesLimit first(1 << 30);
    try {
      const ResidentPagesLimit second(1 << 30);
      ADD_FAILURE() << "a second limit lives";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("only one"), std::string::npos) << e.what();
    }
  }
  // Once the first has gone, another may take its place.
  EXPECT_NO_THROW(ResidentPagesLimit(1 << 30));
}

}  // namespace
}  // namespace velmora::composer
