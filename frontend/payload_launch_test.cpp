#include "frontend/payload_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "frontend/frontend_test_support.h"

namespace velmora {
namespace {

using testing::FileSizeLimit;
using testing::ReadBytes;
using testing::ReadText;
using testing::RecordingConsole;
using testing::TestPayload;
namespace fs = std::filesystem;

// Every byte value, with the line feed and the DOS end-of-file byte 0x1A
// repeated: a text-mode stream would change or stop at them.
std::vector<std::uint8_t> AwkwardBytes() {
  std::vector<std::uint8_t> bytes;
  // Three rounds of 256 values and the seven bytes below make 775 bytes.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  for (std::uint8_t b : {0x0A, 0x1A, 0x0D, 0x0A, 0x1A, 0x1A, 0x00}) bytes.push_back(b);
  return bytes;
}

// The stand-in program with bytes appended behind its image, as a patch
// stream is appended behind the applier's.
std::vector<std::uint8_t> StandInWithTail() {
  // The system loads the program by the headers at its front, so the tail does not keep it from
  // starting.
  std::vector<std::uint8_t> bytes = ReadBytes(VELMORA_PAYLOAD_STAND_IN);
  const std::vector<std::uint8_t> tail = AwkwardBytes();
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

bool IsExecutable(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

class PayloadLaunchTest : public testing::ScratchDirTest {
 protected:
  std::unique_ptr<FileServices> files_ = CreateDiskFileServices();
};

TEST_F(PayloadLaunchTest, WritesThePayloadByteForByteAsAProgramFile) {
  // An older, longer, non-executable file of that name is replaced.
  std::ofstream(kPayloadFile) << std::string(100'000, 'z');
  // Without execute permission on the old file, the check below passes only if the file was
  // created anew: truncating the old one would keep its mode.
  fs::permissions(kPayloadFile, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::uint8_t> bytes = AwkwardBytes();
  ASSERT_TRUE(WritePayloadFile(*files_, kPayloadFile, bytes.data(), static_cast<std::int32_t>(bytes.size())));
  EXPECT_EQ(ReadBytes(kPayloadFile), bytes);
  EXPECT_TRUE(IsExecutable(kPayloadFile));

  // The 775 bytes written above must be gone, so a size of 0 also shows that an empty write
  // replaces the file.
  for (std::int32_t count : {0, -5}) {
    EXPECT_TRUE(WritePayloadFile(*files_, kPayloadFile, bytes.data(), count));
    EXPECT_EQ(fs::file_size(kPayloadFile), 0u) << count;
  }
}

TEST_F(PayloadLaunchTest, ReportsAFileNotWrittenInFull) {
  const std::vector<std::uint8_t> bytes(100'000, 0x1A);
  {
    // The data is five times the limit. Buffering may delay the error until the close, and either
    // a failed Write or a failed Close makes the result false.
    FileSizeLimit limit(20'000);  // as if the disk filled
    EXPECT_FALSE(WritePayloadFile(*files_, kPayloadFile, bytes.data(), 100'000));
  }
  fs::create_directory("taken");
  EXPECT_FALSE(WritePayloadFile(*files_, "taken", bytes.data(), 10));
}

TEST_F(PayloadLaunchTest, RunsTheWrittenFileUnderItsOwnNameAndDeletesIt) {
  const TestPayload payload(StandInWithTail());
  std::ofstream(kPayloadFile) << "left from before";
  RecordingConsole console;
  const PayloadRun run = RunPayload(payload.payload(), *CreateProgramLauncher(&console), *files_);

  EXPECT_TRUE(run.written);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.Succeeded());
  // The launcher starts the path "./_update.exe", so this line shows that argument zero comes from
  // the argument list and not from that path.
  EXPECT_EQ(ReadText("stand_in.log"), "argc=1 argv0=_update.exe\n");
  EXPECT_EQ(ReadBytes("stand_in.copy"), payload.bytes) << "the program ran from the exact payload bytes";
  EXPECT_EQ(console.text, "<start>stand-in output\nstand-in error\nstand-in done\n");
  EXPECT_FALSE(fs::exists(kPayloadFile));
}

TEST_F(PayloadLaunchTest, ReportsTheExitStatus) {
  const TestPayload payload(StandInWithTail());
  RecordingConsole console;
  auto launcher = CreateProgramLauncher(&console);
  // 255 is the highest status an 8-bit exit code can carry; it must not come back as -1, which
  // stands for no normal exit.
  for (int status : {255, 1}) {
    std::ofstream("stand_in.status") << status;
    const PayloadRun run = RunPayload(payload.payload(), *launcher, *files_);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exit_status, status);
    EXPECT_FALSE(run.Succeeded());
    EXPECT_FALSE(fs::exists(kPayloadFile));
  }
}

TEST_F(PayloadLaunchTest, AFileNotWrittenInFullIsNeverStartedAndIsDeleted) {
  const TestPayload payload(StandInWithTail());
  RecordingConsole console;
  PayloadRun run;
  {
    FileSizeLimit limit(payload.bytes.size() / 2);
    run = RunPayload(payload.payload(), *CreateProgramLauncher(&console), *files_);
  }
  EXPECT_FALSE(run.written);
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(run.Succeeded());
  // A missing log shows that the program never ran, independently of what the launcher reported.
  EXPECT_FALSE(fs::exists("stand_in.log"));
  EXPECT_EQ(console.starts, 0);
  EXPECT_FALSE(fs::exists(kPayloadFile));
}

// An empty file is created and closed without error, but the system finds no program image in it,
// so the spawn fails and the default status of -1 remains.
TEST_F(PayloadLaunchTest, AnEmptyPayloadIsWrittenButCannotStart) {
  const TestPayload payload(std::vector<std::uint8_t>{});
  RecordingConsole console;
  const PayloadRun run = RunPayload(payload.payload(), *CreateProgramLauncher(&console), *files_);
  EXPECT_TRUE(run.written);
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.exit_status, -1);
  EXPECT_FALSE(fs::exists(kPayloadFile));
}

}  // namespace
}  // namespace velmora
