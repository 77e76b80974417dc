// One set of cases for every platform: the in-memory one, which nearly every
// applier test, the fuzzer and the composer's check run on, and the host's
// (POSIX in the Linux build, Win32 in the Windows build, run under Wine) on
// a scratch directory of each test's own. A case that passes on the host
// and fails in memory (or the reverse) is a place where the model lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "applier/platform/platform.h"
#include "applier/tests/applier_test_fixture.h"
#include "applier/tests/faulty_platform.h"
#include "common/dos_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef _WIN32
// The Linux test binary is linked with `link` wrapped
// (applier/tests/CMakeLists.txt) so that a test can make the host refuse
// hard links, as a file system without them does, and reach the POSIX
// platform's copy.
namespace {
bool refusing_links = false;
}
extern "C" int __real_link(const char* from, const char* to);
extern "C" int __wrap_link(const char* from, const char* to) {
  if (!refusing_links) return __real_link(from, to);
  errno = EPERM;
  return -1;
}
#endif

namespace velmora::applier {
namespace {

namespace fs = std::filesystem;

// The in-memory platform, arranged and looked at through its own calls: the
// model, with the tests' layer for the links it refuses and the power it
// loses.
class InMemory {
 public:
  // Whether a file open for reading can be replaced (its reader keeping
  // what it opened): so on POSIX and in the model, refused on Windows.
  static constexpr bool kReplacesOpenFiles = true;

  Platform& platform() { return platform_; }

  void put_file(const std::string& name, const std::string& content) { platform_.add_file(name, bytes(content)); }
  void put_directory(const std::string& name) { platform_.add_directory(name); }
  bool put_special(const std::string& name) {
    platform_.add_special(name);
    return true;
  }
  bool put_link_to_directory(const std::string& name) { return put_special(name); }
  void set_read_only(const std::string& name, bool read_only) { platform_.set_read_only(name, read_only); }
  bool read_only(const std::string& name) const { return platform_.read_only(name); }
  bool refuse_links() {
    platform_.refuse_links();
    return true;
  }

  // What the file `name` (as stored) holds, or nothing when there is none.
  std::optional<std::string> content(const std::string& name) const {
    const auto* data = platform_.file(name);
    if (data == nullptr) return std::nullopt;
    return std::string(data->begin(), data->end());
  }
  // Every file's name as stored, "/" between directories, in byte order.
  std::vector<std::string> files() const { return platform_.file_names(); }
  bool same_file(const std::string& a, const std::string& b) const {
    return platform_.file(a) != nullptr && platform_.file(a) == platform_.file(b);
  }
  // What a power loss now would leave: what was not synced goes.
  void power_loss() { platform_.lose_power(); }

 private:
  FaultyPlatform platform_;
};

// The host platform on a directory of its own, made the current directory
// for the test and removed afterwards.
class OnDisk {
 public:
  OnDisk() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("applier_contract_") + info->test_suite_name() + "_" + info->name() + "_" +
                       std::to_string(::getpid());
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
    platform_ = make_host_platform();
  }
  ~OnDisk() {
    platform_.reset();  // its lock and files closed before the directory goes
#ifndef _WIN32
    refusing_links = false;
#endif
    fs::current_path(previous_);
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) set_path_read_only(entry.path(), false);
    fs::remove_all(dir_, ignored);
    fs::remove_all(elsewhere(), ignored);
  }
  OnDisk(const OnDisk&) = delete;
  OnDisk& operator=(const OnDisk&) = delete;

#ifdef _WIN32
  static constexpr bool kReplacesOpenFiles = false;
#else
  static constexpr bool kReplacesOpenFiles = true;
#endif

  Platform& platform() { return *platform_; }

  void put_file(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(name).parent_path().empty() ? fs::path(".") : fs::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << content;
  }
  void put_directory(const std::string& name) { fs::create_directories(name); }
  // A FIFO where the host has them.
  bool put_special(const std::string& name) {
#ifdef _WIN32
    (void)name;
    return false;
#else
    return ::mkfifo(name.c_str(), 0644) == 0;
#endif
  }
  // A link to a directory outside the scratch directory, where the runner
  // may make one. The directory linked to is an empty one of the test's
  // own, so that nothing that follows the link can harm anything.
  bool put_link_to_directory(const std::string& name) {
    fs::create_directories(elsewhere());
#ifdef _WIN32
    // Wine's CreateSymbolicLinkW reports success and makes nothing.
    ::CreateSymbolicLinkW(fs::path(name).c_str(), elsewhere().c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = ::GetFileAttributesW(fs::path(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::error_code error;
    fs::create_directory_symlink(elsewhere(), name, error);
    return !error;
#endif
  }
  void set_read_only(const std::string& name, bool read_only) { set_path_read_only(fs::path(name), read_only); }
  bool read_only(const std::string& name) const {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(fs::path(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
#else
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
#endif
  }
  // No seam makes the Win32 platform's CreateHardLinkW fail.
  bool refuse_links() {
#ifdef _WIN32
    return false;
#else
    refusing_links = true;
    return true;
#endif
  }

  std::optional<std::string> content(const std::string& name) const {
    if (!fs::is_regular_file(fs::symlink_status(name))) return std::nullopt;
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator("."))
      if (!entry.is_directory()) names.push_back(entry.path().lexically_relative(".").generic_string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool same_file(const std::string& a, const std::string& b) const {
#ifdef _WIN32
    const auto identity = [](const std::string& name) {
      BY_HANDLE_FILE_INFORMATION info{};
      const HANDLE handle = ::CreateFileW(fs::path(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle == INVALID_HANDLE_VALUE) return std::optional<std::tuple<DWORD, DWORD, DWORD>>();
      const BOOL got = ::GetFileInformationByHandle(handle, &info);
      ::CloseHandle(handle);
      if (!got) return std::optional<std::tuple<DWORD, DWORD, DWORD>>();
      return std::optional(std::tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow));
    };
    const auto first = identity(a);
    return first && first == identity(b);
#else
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
#endif
  }
  // A real disk can't be made to lose power here: what a run hands to it is
  // watched instead by the POSIX power-loss test.
  void power_loss() {}

 private:
  static void set_path_read_only(const fs::path& path, bool read_only) {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    ::SetFileAttributesW(path.c_str(), read_only ? attributes | FILE_ATTRIBUTE_READONLY
                                                 : attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    ::chmod(path.c_str(), read_only ? st.st_mode & ~mode_t{0222} : st.st_mode | S_IWUSR);
#endif
  }

  fs::path elsewhere() const { return dir_.string() + "_elsewhere"; }

  fs::path dir_, previous_;
  std::unique_ptr<Platform> platform_;
};

template <typename Disk>
class PlatformContractTest : public ::testing::Test {
 protected:
  Platform& platform() { return setup_.platform(); }

  // Everything the file open as `file` holds.
  static std::string read_all(InputFile& file) {
    std::string text(static_cast<std::size_t>(file.size()), '\0');
    const std::int64_t got = file.read_at(0, text.data(), text.size());
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
  }
  // Creates `name` through the platform with `content`, synced.
  void create(const std::string& name, const std::string& content) {
    IoError why;
    auto out = platform().create_exclusive(name, why);
    ASSERT_TRUE(out) << name << ": " << why.reason;
    EXPECT_FALSE(out->write(content.data(), content.size()));
    EXPECT_FALSE(out->close());
  }

  Disk setup_;
};

struct SetupNames {
  template <typename Disk>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<Disk, InMemory>) return "InMemory";
#ifdef _WIN32
    return "Win32";
#else
    return "Posix";
#endif
  }
};

using Setups = ::testing::Types<InMemory, OnDisk>;
TYPED_TEST_SUITE(PlatformContractTest, Setups, SetupNames);

// The stream's DOS names reach the installation's files whatever their
// letter case and separators, and a new name inside a directory takes the
// directory's own spelling.
TYPED_TEST(PlatformContractTest, NamesResolveIgnoringCaseAtEitherSeparator) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("IFF/256/GAMOPTS.LBM", "old");
  setup.put_file("gamopts.$$$", "new");

  {
    const auto old_file = host.open_for_reading("iff\\256\\gamopts.lbm");
    ASSERT_TRUE(old_file);
    EXPECT_EQ(this->read_all(*old_file), "old");
  }
  EXPECT_EQ(host.entry_kind("Iff/256\\GamOpts.Lbm"), EntryKind::file);
  EXPECT_EQ(host.entry_kind("iff\\256"), EntryKind::directory);
  EXPECT_TRUE(host.stays_inside("iff\\256\\new\\file"));

  EXPECT_FALSE(host.rename_file("GAMOPTS.$$$", "iff/256/gamopts.lbm"));
  EXPECT_EQ(setup.content("IFF/256/GAMOPTS.LBM"), "new");
  EXPECT_FALSE(host.link_file("iff\\256\\GAMOPTS.lbm", "iff\\256\\_old0.$$$"));
  EXPECT_TRUE(host.make_directory("iff\\Sub"));
  this->create("iff\\SUB\\New.Txt", "n");
  EXPECT_EQ(setup.files(), (std::vector<std::string>{"IFF/256/GAMOPTS.LBM", "IFF/256/_old0.$$$", "IFF/Sub/New.Txt"}));

  EXPECT_FALSE(host.remove_file("iff\\256\\gamopts.LBM"));
  EXPECT_EQ(host.entry_kind("IFF/256/GAMOPTS.LBM"), EntryKind::missing);
}

// A new file replaces whatever file stood at its name, and never a
// directory.
TYPED_TEST(PlatformContractTest, CreationReplacesWhatStoodThere) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("stale.$$$", "left from before");
  setup.put_file("readonly.$$$", "left read-only");
  setup.set_read_only("readonly.$$$", true);
  std::vector<std::string> names = {"stale.$$$", "readonly.$$$", "fresh.$$$"};
  if (setup.put_special("fifo.$$$")) names.push_back("fifo.$$$");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    this->create(name, "ab");
    EXPECT_EQ(setup.content(name), "ab");
    EXPECT_EQ(host.entry_kind(name), EntryKind::file);
    EXPECT_FALSE(setup.read_only(name));  // a file of its own, not the one replaced
  }

  setup.put_directory("dir.$$$");
  IoError why;
  EXPECT_FALSE(host.create_exclusive("dir.$$$", why));
  EXPECT_FALSE(why.reason.empty());
  EXPECT_EQ(host.entry_kind("dir.$$$"), EntryKind::directory);
}

// What a commit relies on: one rename puts the new file in place of the old
// one, and when it can't, both names stay as they were. A file open for
// reading is replaced only where the platform allows it (the applier's
// readers are closed before its commit).
TYPED_TEST(PlatformContractTest, ARenameReplacesAnExistingNameOrChangesNothing) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("game.exe", "old");
  setup.put_file("_new0.$$$", "new");
  {
    const auto reader = host.open_for_reading("game.exe");
    ASSERT_TRUE(reader);
    const auto error = host.rename_file("_new0.$$$", "game.exe");
    EXPECT_EQ(!error, TypeParam::kReplacesOpenFiles);
    EXPECT_EQ(setup.content("game.exe"), TypeParam::kReplacesOpenFiles ? "new" : "old");
    EXPECT_EQ(this->read_all(*reader), "old");
  }
  if (!TypeParam::kReplacesOpenFiles) {
    EXPECT_FALSE(host.rename_file("_new0.$$$", "game.exe"));
  }
  EXPECT_EQ(setup.files(), std::vector<std::string>{"game.exe"});
  EXPECT_EQ(setup.content("game.exe"), "new");

  setup.put_file("_new1.$$$", "newer");
  setup.put_directory("dir");
  const struct {
    const char* from;
    const char* to;
  } refused[] = {
      {"missing.$$$", "game.exe"},
      {"_new1.$$$", "dir"},
      {"_new1.$$$", "none\\game.exe"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    const auto error = host.rename_file(c.from, c.to);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->reason.empty());
    EXPECT_EQ(setup.files(), (std::vector<std::string>{"_new1.$$$", "game.exe"}));
    EXPECT_EQ(setup.content("game.exe"), "new");
    EXPECT_EQ(host.entry_kind("dir"), EntryKind::directory);
  }
}

// What a commit relies on: the old file keeps a second name (a hard link)
// while the new one replaces it, a stale file at that name is replaced, and
// where the second name can't be given, what stood there stays.
TYPED_TEST(PlatformContractTest, ASecondNameKeepsTheOldFileWhenItIsReplaced) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("game.exe", "old");
  setup.put_file("_old0.$$$", "stale");
  setup.put_file("_new0.$$$", "new");
  EXPECT_FALSE(host.link_file("game.exe", "_old0.$$$"));
  EXPECT_TRUE(setup.same_file("game.exe", "_old0.$$$"));
  EXPECT_FALSE(host.rename_file("_new0.$$$", "game.exe"));
  EXPECT_EQ(setup.content("game.exe"), "new");
  EXPECT_EQ(setup.content("_old0.$$$"), "old");

  setup.put_directory("dir.$$$");
  for (const char* to : {"dir.$$$", "none\\_old1.$$$"}) {
    SCOPED_TRACE(to);
    EXPECT_TRUE(host.link_file("game.exe", to));
  }
  EXPECT_TRUE(host.link_file("missing", "_old1.$$$"));
  EXPECT_TRUE(host.has_hard_links());  // its trial leaves nothing behind
  EXPECT_EQ(setup.files(), (std::vector<std::string>{"_old0.$$$", "game.exe"}));
  EXPECT_EQ(host.entry_kind("dir.$$$"), EntryKind::directory);
}

// Where the file system has no hard links the second name is a whole copy,
// read-only as its original is: a take-back restores the old file from it,
// so a copy cut short (a file of several read buffers) would come back as
// the installation's file. The trial of links says so, as the room a
// commit asks for depends on it.
TYPED_TEST(PlatformContractTest, WithoutHardLinksASecondNameIsAWholeCopy) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  if (!setup.refuse_links()) GTEST_SKIP() << "this platform's hard links can't be refused here";
  const std::vector<std::uint8_t> random = random_bytes((3 << 20) + 4097, 5);
  const std::string old(random.begin(), random.end());
  setup.put_file("game.exe", old);
  setup.set_read_only("game.exe", true);
  setup.put_file("_old0.$$$", "stale");
  setup.put_file("_new0.$$$", "new");

  EXPECT_FALSE(host.link_file("game.exe", "_old0.$$$"));
  EXPECT_FALSE(setup.same_file("game.exe", "_old0.$$$"));
  EXPECT_TRUE(setup.read_only("_old0.$$$"));
  EXPECT_FALSE(host.rename_file("_new0.$$$", "game.exe"));
  const auto copy = setup.content("_old0.$$$");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), old.size());
  EXPECT_TRUE(*copy == old) << "the copy differs from its original";

  EXPECT_TRUE(host.link_file("missing", "_old1.$$$"));
  EXPECT_FALSE(host.has_hard_links());  // which the free-space check must know
  EXPECT_EQ(setup.files(), (std::vector<std::string>{"_old0.$$$", "game.exe"}));  // no part copy left
}

// A synced directory keeps its entries through a power loss, whatever the
// letter case of the name that says which directory it is.
TYPED_TEST(PlatformContractTest, ASyncedDirectoryKeepsItsEntries) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_directory("CFG");
  setup.put_file("CFG/c.txt", "old");
  this->create("cfg\\_new0.$$$", "new");
  EXPECT_FALSE(host.link_file("cfg\\C.TXT", "cfg\\_old0.$$$"));
  EXPECT_FALSE(host.rename_file("cfg\\_new0.$$$", "cfg\\c.txt"));
  this->create("top.$$$", "top");
  EXPECT_FALSE(host.rename_file("top.$$$", "top.txt"));
  host.sync_directory_of("cfg\\C.txt");
  host.sync_directory_of("top.txt");
  host.sync_directory_of("none\\x");  // nothing to sync, nothing harmed
  setup.power_loss();
  EXPECT_EQ(setup.files(), (std::vector<std::string>{"CFG/_old0.$$$", "CFG/c.txt", "top.txt"}));
  EXPECT_EQ(setup.content("CFG/c.txt"), "new");
  EXPECT_EQ(setup.content("CFG/_old0.$$$"), "old");
  EXPECT_EQ(setup.content("top.txt"), "top");
}

// A read-only file (an installation copied from a CD often is one) is
// replaced, given a second name and removed like any other, and its
// attribute passes to the file that replaces it.
TYPED_TEST(PlatformContractTest, ReadOnlyFilesAreReplacedAndTheirAttributePasses) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("game.exe", "old");
  setup.put_file("_old0.$$$", "stale");
  setup.put_file("_new0.$$$", "new");
  setup.set_read_only("game.exe", true);
  setup.set_read_only("_old0.$$$", true);
  EXPECT_FALSE(host.copy_attributes("game.exe", "_new0.$$$"));
  EXPECT_TRUE(setup.read_only("_new0.$$$"));
  EXPECT_FALSE(host.link_file("game.exe", "_old0.$$$"));
  EXPECT_FALSE(host.rename_file("_new0.$$$", "game.exe"));
  EXPECT_EQ(setup.content("game.exe"), "new");
  EXPECT_EQ(setup.content("_old0.$$$"), "old");
  EXPECT_FALSE(host.remove_file("_old0.$$$"));
  EXPECT_EQ(setup.files(), std::vector<std::string>{"game.exe"});

  // The attribute passes either way.
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    setup.put_file("from.txt", "f");
    setup.put_file("to.txt", "t");
    setup.set_read_only("from.txt", read_only);
    setup.set_read_only("to.txt", !read_only);
    EXPECT_FALSE(host.copy_attributes("from.txt", "to.txt"));
    EXPECT_EQ(setup.read_only("to.txt"), read_only);
    setup.set_read_only("from.txt", false);
    setup.set_read_only("to.txt", false);
  }
  EXPECT_TRUE(host.copy_attributes("missing", "game.exe"));
  EXPECT_TRUE(host.copy_attributes("game.exe", "missing"));
}

// Only a regular file is read, without waiting on anything else, and a
// directory that is a link never leads a name out of the tree.
TYPED_TEST(PlatformContractTest, SpecialFilesAreNeitherReadNorFollowed) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_directory("real/sub");
  const struct {
    const char* name;
    OpenFailure failure;
    EntryKind kind;
  } cases[] = {
      {"real", OpenFailure::not_regular, EntryKind::directory},
      {"missing", OpenFailure::missing, EntryKind::missing},
      {"fifo", OpenFailure::not_regular, EntryKind::other},
  };
  const bool special = setup.put_special("fifo");
  for (const auto& c : cases) {
    if (c.kind == EntryKind::other && !special) continue;
    SCOPED_TRACE(c.name);
    OpenFailure why = OpenFailure::unreadable;
    EXPECT_FALSE(host.open_for_reading(c.name, &why));
    EXPECT_EQ(why, c.failure);
    EXPECT_EQ(host.entry_kind(c.name), c.kind);
  }
  if (special) {
    EXPECT_FALSE(host.remove_file("FIFO"));
    EXPECT_EQ(host.entry_kind("fifo"), EntryKind::missing);
  }

  EXPECT_TRUE(host.stays_inside("real\\sub\\file"));
  EXPECT_TRUE(host.stays_inside("not\\made\\yet"));
  if (!setup.put_link_to_directory("linked")) GTEST_SKIP() << "no link to a directory can be made here";
  EXPECT_EQ(host.entry_kind("linked"), EntryKind::other);
  EXPECT_FALSE(host.stays_inside("linked\\file"));
  EXPECT_FALSE(host.stays_inside("LINKED/x/file"));
}

// A name whose directory is missing (or is a file) is missing; nothing is
// made for it, and nothing else is harmed.
TYPED_TEST(PlatformContractTest, ANameInAMissingDirectory) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("a.txt", "a");
  for (const std::string name : {"none\\x.txt", "a.txt\\x.txt"}) {
    SCOPED_TRACE(name);
    OpenFailure failure = OpenFailure::unreadable;
    EXPECT_FALSE(host.open_for_reading(name, &failure));
    EXPECT_EQ(failure, OpenFailure::missing);
    EXPECT_EQ(host.entry_kind(name), EntryKind::missing);
    EXPECT_TRUE(host.stays_inside(name));  // made later, by the run
    IoError why;
    EXPECT_FALSE(host.create_exclusive(name, why));
    EXPECT_FALSE(why.reason.empty());
    EXPECT_FALSE(host.make_directory(name));
    EXPECT_TRUE(host.rename_file("a.txt", name));
    EXPECT_TRUE(host.link_file("a.txt", name));
    EXPECT_TRUE(host.copy_attributes("a.txt", name));
    // A missing name is no error, but POSIX calls one under a file "not a
    // directory" (platform/memory_platform.h); either way nothing else goes.
    if (name.starts_with("none")) {
      EXPECT_FALSE(host.remove_file(name));
    } else {
      host.remove_file(name);
    }
    host.sync_directory_of(name);
    EXPECT_EQ(setup.files(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(setup.content("a.txt"), "a");
  }
  EXPECT_EQ(host.entry_kind("none"), EntryKind::missing);
}

// Directories are made one level at a time and removed only when empty (a
// failed run removes the ones it made, and never what another put there).
TYPED_TEST(PlatformContractTest, DirectoriesAreMadeOneAtATimeAndRemovedOnlyEmpty) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  setup.put_file("file.txt", "f");
  EXPECT_FALSE(host.make_directory("a\\b"));
  EXPECT_TRUE(host.make_directory("a"));
  EXPECT_TRUE(host.make_directory("a\\b"));
  EXPECT_FALSE(host.make_directory("A"));
  EXPECT_FALSE(host.make_directory("file.txt"));
  this->create("a\\b\\kept.txt", "k");
  host.remove_directory("a\\b");
  EXPECT_EQ(host.entry_kind("a\\b"), EntryKind::directory);
  EXPECT_TRUE(host.remove_file("a"));  // a directory is no file to remove
  EXPECT_FALSE(host.remove_file("a\\b\\kept.txt"));
  host.remove_directory("A\\B");
  host.remove_directory("a");
  EXPECT_EQ(host.entry_kind("a"), EntryKind::missing);
  EXPECT_EQ(setup.files(), std::vector<std::string>{"file.txt"});
}

// A compact stream's names run to 4,096 bytes, far past Windows' 260
// characters (MAX_PATH) once the current directory is in front: every call
// works at such a depth as it does at the top, in directories the run makes
// one level at a time and finds again in another letter case. The names stay
// well short of 4,096 bytes: Wine hands each path to Linux whole, scratch
// directory and all, where PATH_MAX (4,096) bounds it. Wine takes long paths
// without the "\\?\" form as well, which Windows refuses, so under Wine this
// case shows that the long form reaches the right files; the form itself is
// checked in common/wide_text_win32_test.cpp.
TYPED_TEST(PlatformContractTest, NamesPastMaxPathWorkAsShortOnesDo) {
  auto& setup = this->setup_;
  auto& host = this->platform();
  std::string dir;
  for (const char letter : {'D', 'e', 'F'}) {
    dir += (dir.empty() ? "" : "\\") + std::string(200, letter);
    EXPECT_TRUE(host.stays_inside(dir + "\\game.exe"));
    ASSERT_TRUE(host.make_directory(dir)) << dir.size() << " bytes";
  }
  std::string lower = dir;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const std::string at = lower + "\\";
  const std::string stored = dos_to_host_separators(dir) + "/";
  EXPECT_EQ(host.entry_kind(lower), EntryKind::directory);
  EXPECT_FALSE(host.make_directory(lower));

  this->create(dir + "\\game.exe", "old");
  setup.put_file(stored + "_old0.$$$", "stale");
  setup.set_read_only(stored + "_old0.$$$", true);
  this->create(at + "_new0.$$$", "new");
  this->create(at + "_new0.$$$", "newer");  // in place of the first
  EXPECT_EQ(host.entry_kind(at + "GAME.EXE"), EntryKind::file);
  EXPECT_FALSE(host.copy_attributes(at + "game.exe", at + "_new0.$$$"));
  EXPECT_FALSE(host.link_file(at + "game.exe", at + "_old0.$$$"));
  EXPECT_TRUE(setup.same_file(stored + "game.exe", stored + "_old0.$$$"));
  EXPECT_FALSE(host.rename_file(at + "_new0.$$$", at + "game.exe"));
  EXPECT_FALSE(host.set_executable(at + "game.exe", true));
  host.sync_directory_of(at + "game.exe");
  {
    const auto file = host.open_for_reading(at + "game.exe");
    ASSERT_TRUE(file);
    EXPECT_EQ(this->read_all(*file), "newer");
  }
  // Looked at name by name: MinGW's directory listing (setup.files()) stops
  // at MAX_PATH.
  EXPECT_EQ(setup.content(stored + "game.exe"), "newer");
  EXPECT_EQ(setup.content(stored + "_old0.$$$"), "old");
  EXPECT_EQ(setup.content(stored + "_new0.$$$"), std::nullopt);

  // Taken down again: the files, then each directory once it is empty.
  EXPECT_FALSE(host.remove_file(at + "_OLD0.$$$"));
  host.remove_directory(lower);
  EXPECT_EQ(host.entry_kind(lower), EntryKind::directory);  // still holds game.exe
  EXPECT_FALSE(host.remove_file(at + "game.exe"));
  for (std::string level = lower; !level.empty();) {
    host.remove_directory(level);
    EXPECT_EQ(host.entry_kind(level), EntryKind::missing) << level.size() << " bytes";
    const std::size_t up = level.rfind('\\');
    level.resize(up == std::string::npos ? 0 : up);
  }
  EXPECT_EQ(setup.files(), std::vector<std::string>{});
}

// The model's power loss, which the crash tests rely on to mean something:
// what was not synced is gone, and each directory keeps its entries as of
// its own last sync.
TEST(MemoryPlatformModel, APowerLossDropsWhatWasNotSynced) {
  FaultyPlatform platform;
  platform.add_file("a.txt", bytes("old a"));
  platform.add_file("sub/b.txt", bytes("old b"));
  IoError why;
  auto unsynced = platform.create_exclusive("a.$$$", why);
  ASSERT_TRUE(unsynced);
  EXPECT_FALSE(unsynced->write("new", 3));
  auto synced = platform.create_exclusive("sub\\b.$$$", why);
  ASSERT_TRUE(synced);
  EXPECT_FALSE(synced->write("new b", 5));
  EXPECT_FALSE(synced->close());
  EXPECT_FALSE(platform.rename_file("sub\\b.$$$", "sub\\b.txt"));
  EXPECT_FALSE(platform.remove_file("a.txt"));
  platform.sync_directory_of("SUB\\b.txt");
  platform.lose_power();
  EXPECT_EQ(platform.file_names(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(*platform.file("a.txt"), bytes("old a"));
  EXPECT_EQ(*platform.file("sub/b.txt"), bytes("new b"));

  // A file named and synced in its directory, its content never synced.
  auto torn = platform.create_exclusive("c.txt", why);
  ASSERT_TRUE(torn);
  EXPECT_FALSE(torn->write("lost", 4));
  platform.sync_directory_of("c.txt");
  platform.lose_power();
  ASSERT_TRUE(platform.file("c.txt"));
  EXPECT_TRUE(platform.file("c.txt")->empty());
}

// The host's own services, which the in-memory platform takes from the test.
class HostPlatform : public ::testing::Test {
 protected:
  OnDisk scratch_;  // the directory locked is the test's own
};

TEST_F(HostPlatform, OneRunAtATimeHoldsTheDirectoryAndItsFreeSpaceIsKnown) {
  auto first = make_host_platform();
  auto second = make_host_platform();
  const auto free = first->free_space();
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  const auto program = first->open_for_reading(first->own_program_path());
  ASSERT_TRUE(program);
  EXPECT_GT(program->size(), 0u);
  EXPECT_TRUE(first->lock_current_directory());
  EXPECT_FALSE(second->lock_current_directory());  // after a short wait
  first.reset();
  EXPECT_TRUE(second->lock_current_directory());
}

}  // namespace
}  // namespace velmora::applier
