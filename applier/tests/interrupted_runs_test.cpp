// The applier program under the worst a machine does to it: started twice
// at once, short of disk space. Every file ends wholly old or wholly new.
// (Runs stopped at each of their steps, by a kill or a power loss, are
// tested step by step in all_or_nothing_test.cpp and
// power_loss_posix_test.cpp.)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "applier/journal.h"
#include "applier/tests/applier_test_fixture.h"

namespace velmora::applier {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 12 << 20;
const char* const kNames[] = {"one.dat", "two.dat", "three.dat"};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The new version: the old file's halves swapped, then four bytes more.
std::vector<std::uint8_t> swapped(const std::vector<std::uint8_t>& old) {
  std::vector<std::uint8_t> out(old.begin() + static_cast<std::ptrdiff_t>(old.size() / 2), old.end());
  out.insert(out.end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(old.size() / 2));
  out.insert(out.end(), {'t', 'a', 'i', 'l'});
  return out;
}

class InterruptedRunsTest : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    for (unsigned k = 0; k < 3; ++k) {
      old_.push_back(random_bytes(kFileSize, k + 1));
      new_.push_back(swapped(old_.back()));
    }
    stream::StreamWriter w;
    for (unsigned k = 0; k < 3; ++k)
      w.checksource(kNames[k], kFileSize, crc32(old_[k]), kFileSize + 4, crc32(new_[k]));
    w.checkspace(kFileSize + 4);
    for (unsigned k = 0; k < 3; ++k) {
      const std::string temp = std::string(kNames[k]).substr(0, std::string(kNames[k]).find('.')) + ".$$$";
      w.opentarget(temp, kFileSize + 4);
      w.opensource(kNames[k]);
      w.seek(kFileSize / 2);
      w.copy(kFileSize / 2);
      w.seek(-static_cast<std::int64_t>(kFileSize));
      w.copy(kFileSize / 2);
      w.insert(bytes("tail"));
      w.closesource();
      w.closetarget(kFileSize + 4, crc32(new_[k]));
      w.movefile(temp, kNames[k]);
    }
    w.end();
    std::string program = read_file(VELMORA_APPLIER_PATH);
    const auto stream = w.finish();
    program.append(stream.begin(), stream.end());
    write_file("patch.exe", program);
    fs::permissions("patch.exe", fs::perms::owner_all);
  }

  void install_old(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (unsigned k = 0; k < 3; ++k)
      std::ofstream(dir / kNames[k], std::ios::binary)
          .write(reinterpret_cast<const char*>(old_[k].data()), static_cast<std::streamsize>(old_[k].size()));
  }

  // Starts the program in `dir`, its console into `dir`/../console.txt.
  pid_t start(const fs::path& dir) const {
    const std::string program = (dir_ / "patch.exe").string();
    const std::string console = (dir_ / "console.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  static int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // Per file: 0 old, 1 new, -1 neither.
  std::vector<int> versions(const fs::path& dir) const {
    std::vector<int> out;
    for (unsigned k = 0; k < 3; ++k) {
      const std::string content = read_file((dir / kNames[k]).string());
      const std::vector<std::uint8_t> b(content.begin(), content.end());
      out.push_back(b == old_[k] ? 0 : b == new_[k] ? 1 : -1);
    }
    return out;
  }
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".$$$") || name.starts_with("_patch.jn")) names.push_back(name);
    }
    return names;
  }

  std::vector<std::vector<std::uint8_t>> old_, new_;
};

TEST_F(InterruptedRunsTest, TwoRunsAtOnceNeverTearAFile) {
  const fs::path dir = dir_ / "install";
  install_old(dir);
  const pid_t a = start(dir);
  const pid_t b = start(dir);
  const int status_a = finish(a);
  const int status_b = finish(b);
  EXPECT_EQ(std::min(status_a, status_b), 0);
  EXPECT_EQ(std::max(status_a, status_b), 255);  // turned away, or found the files patched
  EXPECT_EQ(versions(dir), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// Two files that both grow on a disk with room for one: refused before
// anything is written. A small tmpfs in a private mount namespace stands for
// the full disk.
TEST_F(InterruptedRunsTest, ADiskWithRoomForOneGrownFileIsRefusedUpFront) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  const fs::path dir = dir_ / "disk";
  fs::create_directories(dir);
  // Room for the old files and a little more than one new one.
  const std::string size = "size=" + std::to_string(3 * kFileSize + kFileSize + kFileSize / 2);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  for (unsigned k = 0; k < 3; ++k)
    std::ofstream(dir / kNames[k], std::ios::binary)
        .write(reinterpret_cast<const char*>(old_[k].data()), static_cast<std::streamsize>(old_[k].size()));
  const int status = finish(start(dir));
  const std::string console = read_file((dir_ / "console.txt").string());
  const std::vector<int> after = versions(dir);
  const std::vector<std::string> left = leftovers(dir);
  ::umount(dir.c_str());
  EXPECT_EQ(status, 255);
  EXPECT_EQ(after, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_NE(console.find("not enough free disk space to apply patch\nrequires 37748748 found"), std::string::npos)
      << console;
}

}  // namespace
}  // namespace velmora::applier
