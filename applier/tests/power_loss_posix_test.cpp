// The host platform under a power loss at any instant of a real run. The
// test binary is linked with `write` and `fsync` wrapped, so that it sees
// what the applier hands to the disk; it keeps the strict file system's
// view of what would survive (a file's content once synced after its last
// write, a directory's entries as of its last sync) and checks after every
// such call that each final name would come back holding a whole file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "applier/platform/platform.h"
#include "applier/tests/applier_test_fixture.h"
#include "common/file_identity.h"

extern "C" {
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_fsync(int fd);
ssize_t __wrap_write(int fd, const void* buffer, size_t size);
int __wrap_fsync(int fd);
}

namespace velmora::applier {
namespace {

namespace fs = std::filesystem;
using Inode = std::pair<dev_t, ino_t>;

// What a power loss would leave, kept up to date from the calls seen.
struct SurvivalView {
  bool watching = false;
  std::string root;                                        // the installation's directory
  std::set<Inode> unsynced;                                // files written since their last sync
  std::map<std::string, std::map<std::string, Inode>> durable;  // directory -> entries at its last sync
  std::vector<std::string> final_names;                    // relative to root
  std::set<std::string> created;                           // final names that did not exist before
  std::set<std::string> faults;

  static std::map<std::string, Inode> entries_of(const std::string& directory) {
    std::map<std::string, Inode> entries;
    if (DIR* d = ::opendir(directory.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        struct stat st;
        const std::string name = e->d_name;
        if (name != "." && name != ".." && ::lstat((directory + "/" + name).c_str(), &st) == 0)
          entries[name] = {st.st_dev, st.st_ino};
      }
      ::closedir(d);
    }
    return entries;
  }

  // Each final name as a power loss now would leave it.
  void check(const char* after) {
    for (const std::string& name : final_names) {
      const auto slash = name.rfind('/');
      const std::string directory = slash == std::string::npos ? root : root + "/" + name.substr(0, slash);
      const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
      const auto dir = durable.find(directory);
      const auto entry = dir == durable.end() ? std::map<std::string, Inode>::const_iterator()
                                              : dir->second.find(base);
      const bool present = dir != durable.end() && entry != dir->second.end();
      if (!present && !created.contains(name))
        faults.insert(name + " would be missing after a power loss following " + after);
      if (present && unsynced.contains(entry->second))
        faults.insert(name + " would hold unsynced data after a power loss following " + after);
    }
  }
};

SurvivalView view;

}  // namespace
}  // namespace velmora::applier

using velmora::applier::view;

extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  const ssize_t written = __real_write(fd, buffer, size);
  struct stat st;
  if (view.watching && written > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    view.unsynced.insert({st.st_dev, st.st_ino});
    view.check("a write");
  }
  return written;
}

extern "C" int __wrap_fsync(int fd) {
  const int result = __real_fsync(fd);
  struct stat st;
  if (view.watching && result == 0 && ::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      char path[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
      if (n > 0) view.durable[std::string(path, static_cast<std::size_t>(n))] = view.entries_of(std::string(path, n));
      view.check("a directory sync");
    } else {
      view.unsynced.erase({st.st_dev, st.st_ino});
    }
  }
  return result;
}

namespace velmora::applier {
namespace {

// The host platform, with the patch program at a name of the test's.
class HostPlatformWithProgram final : public Platform {
 public:
  explicit HostPlatformWithProgram(std::string program) : host_(make_host_platform()), program_(std::move(program)) {}
  std::string own_program_path() override { return program_; }
  std::unique_ptr<InputFile> open_for_reading(std::string_view n, OpenFailure* why) override {
    return host_->open_for_reading(n, why);
  }
  std::unique_ptr<OutputFile> create_exclusive(std::string_view n, IoError& why) override {
    return host_->create_exclusive(n, why);
  }
  EntryKind entry_kind(std::string_view n) override { return host_->entry_kind(n); }
  bool stays_inside(std::string_view n) override { return host_->stays_inside(n); }
  bool make_directory(std::string_view n) override { return host_->make_directory(n); }
  void remove_directory(std::string_view n) override { host_->remove_directory(n); }
  std::optional<IoError> rename_file(std::string_view f, std::string_view t) override { return host_->rename_file(f, t); }
  std::optional<IoError> link_file(std::string_view f, std::string_view t) override { return host_->link_file(f, t); }
  bool has_hard_links() override { return host_->has_hard_links(); }
  std::optional<IoError> remove_file(std::string_view n) override { return host_->remove_file(n); }
  std::optional<IoError> copy_attributes(std::string_view f, std::string_view t) override {
    return host_->copy_attributes(f, t);
  }
  std::optional<IoError> set_executable(std::string_view n, bool x) override { return host_->set_executable(n, x); }
  void sync_directory_of(std::string_view n) override { host_->sync_directory_of(n); }
  bool lock_current_directory() override { return host_->lock_current_directory(); }
  std::optional<std::uint64_t> free_space() override { return host_->free_space(); }
  bool stdout_is_console() override { return false; }  // its output is kept in `out`
  void write_stdout(std::string_view text) override { out += text; }
  void write_stderr(std::string_view text) override { err += text; }
  std::string out, err;

 private:
  std::unique_ptr<Platform> host_;
  std::string program_;
};

using PowerLossTest = ScratchDirectoryTest;

// Two files rebuilt and one created in a new directory: a commit of three
// moves under a journal.
TEST_F(PowerLossTest, EveryFinalNameSurvivesWholeAtEveryInstantOfARun) {
  const std::string a_old(5000, 'a'), b_old(3000, 'b'), c_new = "created\r\n";
  const std::string a_new = a_old.substr(0, 2000) + std::string(700, 'A') + a_old.substr(2000);
  const std::string b_new = b_old + std::string(1000, 'B');
  write_file("a.dat", a_old);
  write_file("b.dat", b_old);
  const auto id = [](const std::string& s) {
    return identify(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  stream::StreamWriter w;
  w.checksource("a.dat", id(a_old).size, id(a_old).checksum, id(a_new).size, id(a_new).checksum);
  w.checksource("b.dat", id(b_old).size, id(b_old).checksum, id(b_new).size, id(b_new).checksum);
  w.checkspace(8000);
  w.opentarget("a.$$$", id(a_new).size);
  w.opensource("a.dat");
  w.copy(2000);
  w.insert(bytes(std::string(700, 'A')));
  w.copy(3000);
  w.closesource();
  w.closetarget(id(a_new).size, id(a_new).checksum);
  w.movefile("a.$$$", "a.dat");
  w.opentarget("b.$$$", id(b_new).size);
  w.opensource("b.dat");
  w.copy(3000);
  w.insert(bytes(std::string(1000, 'B')));
  w.closesource();
  w.closetarget(id(b_new).size, id(b_new).checksum);
  w.movefile("b.$$$", "b.dat");
  w.opentarget("c.$$$", id(c_new).size);
  w.insert(bytes(c_new));
  w.closetarget(id(c_new).size, id(c_new).checksum);
  w.movefile("c.$$$", "cfg\\c.txt");
  w.end();
  const std::vector<std::uint8_t> program = in_memory_program(w.finish());
  write_file("patch.exe", std::string(program.begin(), program.end()));

  view.root = fs::current_path().string();
  view.durable[view.root] = SurvivalView::entries_of(view.root);
  view.final_names = {"a.dat", "b.dat", "cfg/c.txt"};
  view.created = {"cfg/c.txt"};
  HostPlatformWithProgram platform("patch.exe");
  view.watching = true;
  const int status = run_applier(platform);
  view.watching = false;
  EXPECT_EQ(status, 0) << platform.err;
  EXPECT_EQ(read_file("a.dat"), a_new);
  EXPECT_EQ(read_file("cfg/c.txt"), c_new);
  EXPECT_EQ(view.faults, std::set<std::string>{});
}

}  // namespace
}  // namespace velmora::applier
