/*
 * Drives RunUpdate against real files in a scratch folder, with small shell scripts in place of
 * the patch programs. A test lays out an installation, presses the button once or more, then
 * compares the recorded message boxes, the console text, the files left on disk and "order.log",
 * where the scripts note when they ran and what they saw. The fixture holds the services that the
 * presses share, so a test or table round that needs a fresh record clears it first. The last two
 * tests call WriteProbeFile, HasExactSize and ReportMessage directly.
 */
#include "frontend/update_sequence.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "frontend/frontend_test_support.h"
#include "frontend/payload_launch.h"

namespace velmora {
namespace {

using testing::FileSizeLimit;
using testing::MakeFileOfSize;
using testing::ReadBytes;
using testing::ReadText;
using testing::RecordingConsole;
using testing::RecordingMessageBox;
using testing::ShownMessage;
using testing::TestPayload;
namespace fs = std::filesystem;

// A shell script standing in for a patch program: it appends its name and
// which of the files the sequence touches exist at that moment to
// "order.log", prints a line and ends with `status`.
std::string Script(std::string_view name, int status) {
  // Ends without a newline, so that the file names found by the loop land on the same log line, as
  // in "base: _vx7700.exe vok1st.dat vx7700.bat".
  std::string s = "#!/bin/sh\nprintf '%s:' " + std::string(name) + " >> order.log\n";
  // The single quotes around the probe's name matter: unquoted, the shell would put its process id
  // in place of "$$". Names are logged in the order of this list, which the expected logs rely on.
  s += "for f in _vx7700.exe vok1st.dat vx7700.bat '_temp.$$$'; do [ -e \"$f\" ] && printf ' %s' \"$f\" >> order.log; done\n";
  // The first echo closes the log line; the second goes to standard output, where the recording
  // console picks it up.
  s += "echo >> order.log\necho " + std::string(name) + " running\nexit " + std::to_string(status) + "\n";
  return s;
}

// Which files of the folder were opened or created while it watched.
class FolderWatch {
 public:
  // Non-blocking, so that the read in Touched fails once the queue is empty instead of waiting for
  // another event. The watch is tied to the directory that is current now.
  FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, ".", IN_OPEN | IN_CREATE);
  }
  ~FolderWatch() { ::close(fd_); }
  // Drains the queue, so a second call would report only what happened since the first.
  std::set<std::string> Touched() {
    std::set<std::string> names;
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      // One read can return several events of different lengths, so the step is the fixed header
      // plus that event's own name length, padding included.
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // An event about the folder itself carries no name and has length 0.
        if (e->len > 0) names.insert(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Member order counts here: base_payload_ is initialised from base_, and launcher_ is given the
// address of console_.
class UpdateSequenceTest : public testing::ScratchDirTest {
 protected:
  // Sizes are what identify an installation, so the contents of the two large files don't matter.
  void MakeInstallation() {
    MakeFileOfSize(kFirstInstallationFile, kFirstInstallationSize);
    MakeFileOfSize(kSecondInstallationFile, kSecondInstallationSize);
    std::ofstream(kObsoleteBatchFile) << "@echo off\r\n";
  }
  void Update() { RunUpdate(variant_.payload(), {base_payload_, messages_, *launcher_, *files_}); }
  void SetBase(std::string_view bytes) {
    // The payload is taken again after the swap, since base_payload_ would otherwise still
    // describe the replaced program.
    base_ = std::make_unique<TestPayload>(bytes);
    base_payload_ = base_->payload();
  }
  std::string Log() const { return ReadText("order.log"); }

  std::unique_ptr<TestPayload> base_ = std::make_unique<TestPayload>(Script("base", 0));
  UpdatePayload base_payload_ = base_->payload();
  TestPayload variant_{Script("variant", 0)};
  RecordingMessageBox messages_;
  RecordingConsole console_;
  std::unique_ptr<ProgramLauncher> launcher_ = CreateProgramLauncher(&console_);
  std::unique_ptr<FileServices> files_ = CreateDiskFileServices();
};

TEST_F(UpdateSequenceTest, CompletedUpdateRunsBaseThenVariantAndCleansUp) {
  MakeInstallation();
  // Leftovers under both working names must be replaced and then removed, not stop the update.
  std::ofstream(kProbeFile) << "left from before";
  std::ofstream(kPayloadFile) << "left from before";
  Update();

  EXPECT_EQ(messages_.shown, (std::vector<ShownMessage>{{"Velmora update", "update completed"}}));
  // The base update saw the whole installation and no probe; the variant
  // saw the obsolete files gone.
  EXPECT_EQ(Log(), "base: _vx7700.exe vok1st.dat vx7700.bat\nvariant: _vx7700.exe\n");
  EXPECT_EQ(console_.text, "<start>base running\n<start>variant running\n");
  EXPECT_TRUE(fs::exists(kFirstInstallationFile));
  for (const char* gone : {kSecondInstallationFile, kObsoleteBatchFile, kProbeFile, kPayloadFile})
    EXPECT_FALSE(fs::exists(gone)) << gone;

  // The installation is no longer recognised, so a second press changes nothing.
  Update();
  // The script left the first file at 1,682,129 bytes and "vok1st.dat" is gone, so the folder
  // matches neither the original installation nor version 2.0.
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"update completed", "please copy to the Velmora directory"}));
  EXPECT_EQ(Log(), "base: _vx7700.exe vok1st.dat vx7700.bat\nvariant: _vx7700.exe\n");
}

TEST_F(UpdateSequenceTest, NamesOfTheInstallationMatchInAnyCase) {
  MakeFileOfSize("_VX7700.EXE", kFirstInstallationSize);
  MakeFileOfSize("Vok1st.Dat", kSecondInstallationSize);
  std::ofstream("VX7700.BAT") << "@echo off\r\n";
  Update();
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"update completed"}));
  EXPECT_TRUE(fs::exists("_VX7700.EXE"));
  EXPECT_FALSE(fs::exists("Vok1st.Dat"));
  EXPECT_FALSE(fs::exists("VX7700.BAT"));
}

TEST_F(UpdateSequenceTest, MissingBatchFileIsNoObstacle) {
  MakeInstallation();
  fs::remove(kObsoleteBatchFile);
  Update();
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"update completed"}));
  EXPECT_EQ(Log(), "base: _vx7700.exe vok1st.dat\nvariant: _vx7700.exe\n");
}

TEST_F(UpdateSequenceTest, WrongInstallationChangesNothing) {
  struct Case {
    const char* what;
    std::intmax_t first, second;  // -1: file absent
    // True only where the first file has its original size and the second exists with a wrong one.
    // A wrong first file ends the check early, and a missing second file gives no open event.
    bool second_opened;
  };
  const Case cases[] = {
      {"first one byte short", kFirstInstallationSize - 1, kSecondInstallationSize, false},
      {"first one byte long", kFirstInstallationSize + 1, kSecondInstallationSize, false},
      {"first missing", -1, kSecondInstallationSize, false},
      {"second one byte short", kFirstInstallationSize, kSecondInstallationSize - 1, true},
      {"second one byte long", kFirstInstallationSize, kSecondInstallationSize + 1, true},
      {"second missing", kFirstInstallationSize, -1, false},
      {"sizes swapped", kSecondInstallationSize, kFirstInstallationSize, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's files, so that a size of -1 really means absent.
    for (const char* name : {kFirstInstallationFile, kSecondInstallationFile}) fs::remove(name);
    if (c.first >= 0) MakeFileOfSize(kFirstInstallationFile, static_cast<std::uintmax_t>(c.first));
    if (c.second >= 0) MakeFileOfSize(kSecondInstallationFile, static_cast<std::uintmax_t>(c.second));
    std::ofstream(kObsoleteBatchFile) << "@echo off\r\n";
    messages_.shown.clear();

    // Created after the case's files, so that making them is not counted as a touch by the update.
    FolderWatch watch;
    Update();
    const std::set<std::string> touched = watch.Touched();
    EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"please copy to the Velmora directory"}));
    EXPECT_EQ(touched.count(kSecondInstallationFile) > 0, c.second_opened);
    EXPECT_EQ(touched.count(kProbeFile), 0u) << "no probe is written";
    EXPECT_EQ(touched.count(kPayloadFile), 0u) << "no payload is written";
    EXPECT_TRUE(fs::exists(kObsoleteBatchFile));
    EXPECT_EQ(fs::exists(kSecondInstallationFile), c.second >= 0);
  }
}

TEST_F(UpdateSequenceTest, NoRoomForTheProbeStopsBeforeAnyPayload) {
  MakeInstallation();
  // A probe left from before with the full size must not pass for room.
  MakeFileOfSize(kProbeFile, kProbeSize);
  {
    // Half the probe is 25,000,000 bytes, so the probe comes out short and its size check fails.
    // The limit is confined to this scope.
    FileSizeLimit limit(kProbeSize / 2);
    Update();
  }
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"need at least 50Meg of space to create new data"}));
  EXPECT_FALSE(fs::exists(kProbeFile));
  EXPECT_FALSE(fs::exists("order.log")) << "no payload ran";
  EXPECT_TRUE(fs::exists(kSecondInstallationFile));
  EXPECT_TRUE(fs::exists(kObsoleteBatchFile));
}

// The same on a real file system that fills up: a small tmpfs, mounted in a
// mount namespace of this process's own so that nobody else sees it.
TEST_F(UpdateSequenceTest, FullDiskStopsAtTheProbe) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  // A new namespace starts with copies of the mounts, which may still pass changes on to the
  // original; making them private keeps the tmpfs from showing up there.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private here: " << std::strerror(errno);
  fs::create_directory("disk");
  // 20m is 20,971,520 bytes. The installation takes 15,983,950 of them, leaving less than
  // 5,000,000 for a probe of 50,000,000.
  if (::mount("tmpfs", "disk", "tmpfs", 0, "size=20m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::current_path("disk");
  {
    // Written out in full, so that the installation takes its room.
    const std::string block(1 << 20, '\x5A');
    for (auto [name, size] : {std::pair{kFirstInstallationFile, kFirstInstallationSize},
                              std::pair{kSecondInstallationFile, kSecondInstallationSize}}) {
      std::ofstream out(name, std::ios::binary);
      // The last block is cut to what remains: for 1,682,129 bytes, one full 1,048,576 and then
      // 633,553, after which the count goes negative and the loop ends.
      for (std::int32_t left = size; left > 0; left -= static_cast<std::int32_t>(block.size()))
        out.write(block.data(), std::min<std::streamsize>(left, static_cast<std::streamsize>(block.size())));
    }
    std::ofstream(kObsoleteBatchFile) << "@echo off\r\n";
  }
  Update();
  // Results are collected while the small disk is still mounted and current; the checks follow
  // once it is detached.
  const bool probe_left = fs::exists(kProbeFile);
  const bool payload_ran = fs::exists("order.log");
  const std::uintmax_t second_size = fs::file_size(kSecondInstallationFile);
  // Step out of the mount before detaching it, back to the scratch folder that holds "disk".
  fs::current_path(dir());
  ASSERT_EQ(::umount2("disk", MNT_DETACH), 0) << std::strerror(errno);

  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"need at least 50Meg of space to create new data"}));
  EXPECT_FALSE(probe_left);
  EXPECT_FALSE(payload_ran);
  EXPECT_EQ(second_size, static_cast<std::uintmax_t>(kSecondInstallationSize));
}

// A failed base update keeps the files that identify the installation and
// does not run the variant; a failed variant is not reported as completed.
// Each message says what went wrong and what state the installation is in.
TEST_F(UpdateSequenceTest, FailedPayloadsAreReportedAndStopTheSequence) {
  struct Case {
    const char* what;
    std::string base, variant;
    bool payload_name_taken;
    std::string message;
    const char* log;
    // True in the cases where the base payload did not succeed, since the deletions wait for its
    // success.
    bool obsolete_files_kept;
  };
  const std::string unchanged = std::string("; ") + kNothingChangedMessage;
  const std::string base_in_place = std::string("; ") + kBaseInPlaceMessage;
  // The killed base has no state after its message: the installation still has its original sizes,
  // so the text already tells the user to press again. Its script writes its own log line, then
  // kills itself.
  const Case cases[] = {
      {"base ends with an error", Script("base", 3), Script("variant", 0), false, kPayloadFailedMessage + unchanged,
       "base: _vx7700.exe vok1st.dat vx7700.bat\n", true},
      {"base killed", "#!/bin/sh\necho base: >> order.log\nkill -9 $$\n", Script("variant", 0), false,
       kPayloadStoppedMessage, "base:\n", true},
      {"base not a program", "no program here", Script("variant", 0), false, kPayloadNotStartedMessage + unchanged,
       "", true},
      {"base not writable", Script("base", 0), Script("variant", 0), true, kPayloadNotWrittenMessage + unchanged, "",
       true},
      {"variant ends with an error", Script("base", 0), Script("variant", 255), false,
       kPayloadFailedMessage + base_in_place, "base: _vx7700.exe vok1st.dat vx7700.bat\nvariant: _vx7700.exe\n", false},
      {"variant not a program", Script("base", 0), "", false, kPayloadNotStartedMessage + base_in_place,
       "base: _vx7700.exe vok1st.dat vx7700.bat\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {kFirstInstallationFile, kSecondInstallationFile, kObsoleteBatchFile, "order.log"})
      fs::remove(name);
    // The "base not writable" case leaves a directory with a file in it here, which a plain remove
    // cannot delete.
    fs::remove_all(kPayloadFile);
    MakeInstallation();
    if (c.payload_name_taken) {
      fs::create_directory(kPayloadFile);
      // The file inside keeps the directory from being removed as an empty one, so the payload's
      // name stays taken.
      std::ofstream(fs::path(kPayloadFile) / "keep") << "x";
    }
    SetBase(c.base);
    TestPayload variant(c.variant);
    messages_.shown.clear();

    RunUpdate(variant.payload(), {base_payload_, messages_, *launcher_, *files_});
    EXPECT_EQ(messages_.shown, (std::vector<ShownMessage>{{"Velmora update", c.message}}));
    EXPECT_EQ(ReadText("order.log"), c.log);
    EXPECT_EQ(fs::exists(kSecondInstallationFile), c.obsolete_files_kept);
    EXPECT_EQ(fs::exists(kObsoleteBatchFile), c.obsolete_files_kept);
    EXPECT_EQ(fs::is_directory(kPayloadFile), c.payload_name_taken) << "a directory of that name is left alone";
    if (!c.payload_name_taken) {
      EXPECT_FALSE(fs::exists(kPayloadFile));
    }
    EXPECT_FALSE(fs::exists(kProbeFile));
  }
}

// After a failed variant the installation stands at version 2.0: pressing
// the button again runs the variant alone.
TEST_F(UpdateSequenceTest, AVersion20InstallationGetsTheVariantAlone) {
  // "vok1st.dat" is left out on purpose: at 1,675,537 bytes the first file alone is enough.
  MakeFileOfSize(kFirstInstallationFile, kBaseUpdatedSize);
  Update();
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{kCompletedMessage}));
  EXPECT_EQ(Log(), "variant: _vx7700.exe\n");
}

// Links planted at the front end's own file names are removed, never
// followed: the files they point at stay as they were.
TEST_F(UpdateSequenceTest, PlantedLinksAtItsOwnFileNamesLeadNowhere) {
  MakeInstallation();
  std::ofstream("precious.txt") << "keep";
  for (const char* name : {kProbeFile, kPayloadFile}) fs::create_symlink(fs::absolute("precious.txt"), name);
  Update();
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{kCompletedMessage}));
  EXPECT_EQ(ReadText("precious.txt"), "keep");
  // Had the payload been made executable through the link, this file would have gained the execute
  // permission.
  EXPECT_EQ(fs::status("precious.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Looks at the link itself; a plain exists would follow it and report on "precious.txt".
  EXPECT_FALSE(fs::exists(fs::symlink_status(kProbeFile)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kPayloadFile)));
}

TEST_F(UpdateSequenceTest, ProbeBytesCountDownFromTheLowByteOfTheCount) {
  std::ofstream(kProbeFile) << std::string(70'000, 'z');  // longer than the probe: cut
  WriteProbeFile(*files_, kProbeFile, 300);
  const std::vector<std::uint8_t> small = ReadBytes(kProbeFile);
  ASSERT_EQ(small.size(), 300u);
  // For a count of 300 the bytes start at 0x2C (300 - 256), reach 0x00 at position 44, wrap to
  // 0xFF at 45 and end with 0x01.
  for (std::size_t k = 0; k < small.size(); ++k) ASSERT_EQ(small[k], static_cast<std::uint8_t>(300 - k)) << k;

  WriteProbeFile(*files_, kProbeFile, kProbeSize);
  const std::vector<std::uint8_t> full = ReadBytes(kProbeFile);
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kProbeSize));
  // 50,000,000 is 0x2FAF080, so the first byte is 0x80 and the count down reaches 0x00 at position
  // 128.
  EXPECT_EQ(full[0], 0x80);
  EXPECT_EQ(full[1], 0x7F);
  EXPECT_EQ(full[2], 0x7E);
  EXPECT_EQ(full[128], 0x00);
  EXPECT_EQ(full[129], 0xFF);
  EXPECT_EQ(full.back(), 0x01);
  EXPECT_TRUE(HasExactSize(*files_, kProbeFile, kProbeSize));
  EXPECT_FALSE(HasExactSize(*files_, kProbeFile, kProbeSize - 1));
}

TEST_F(UpdateSequenceTest, ReportMessageFormatsIntoItsBufferAndCaptionsTheBox) {
  ReportMessage(messages_, "%s %d%%", "at", 50);
  ReportMessage(messages_, "%s", std::string(300, 'a').c_str());
  ASSERT_EQ(messages_.shown.size(), 2u);
  EXPECT_EQ(messages_.shown[0], (ShownMessage{"Velmora update", "at 50%"}));
  // Of the 300 letters 127 remain, as the last byte of the buffer is the terminator.
  EXPECT_EQ(messages_.shown[1].text, std::string(kMessageBufferSize - 1, 'a'));
}

}  // namespace
}  // namespace velmora
