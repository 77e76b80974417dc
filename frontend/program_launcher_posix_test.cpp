/*
 * Runs short shell scripts through a launcher's RunToEnd and compares the returned ProgramExit
 * with what the console sink received. WriteScript puts a script in the scratch directory under a
 * relative name before the launch. Files that the scripts touch show whether and how far they ran,
 * which the exit status alone could not.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "frontend/frontend_test_support.h"
#include "frontend/program_launcher.h"

namespace velmora {
namespace {

using testing::RecordingConsole;
namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, before the launch; Linux refuses to
// execute a file still open for writing.
void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

using ProgramLauncherTest = testing::ScratchDirTest;

TEST_F(ProgramLauncherTest, ConsoleGetsBothStreamsInTheOrderWritten) {
  // The sleep makes a wait in which Idle has to be called; the last word has no newline, so an
  // unfinished line must arrive too.
  WriteScript("prog", "echo one\necho two >&2\nsleep 0.1\nprintf three\n");
  RecordingConsole console;
  const ProgramExit exit = CreateProgramLauncher(&console)->RunToEnd("prog", {"prog"});
  EXPECT_TRUE(exit.started);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(console.starts, 1);
  EXPECT_EQ(console.text, "<start>one\ntwo\nthree");
  EXPECT_GT(console.idles, 0) << "the console could repaint during the wait";
}

TEST_F(ProgramLauncherTest, ReturnsTheExitStatusOnceTheProgramHasEnded) {
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"exit 0\n", 0},
      {"exit 3\n", 3},
      {"exit 255\n", 255},
      {"kill -9 $$\n", -1},
  };
  RecordingConsole console;
  auto launcher = CreateProgramLauncher(&console);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The marker is made just before the script's last command, so a call that returned early
    // would find no "ended".
    WriteScript("prog", std::string("sleep 0.2\ntouch ended\n") + c.body);
    const ProgramExit exit = launcher->RunToEnd("prog", {"prog"});
    EXPECT_TRUE(exit.started);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_TRUE(fs::exists("ended")) << "returned only after the end";
    fs::remove("ended");
  }
}

TEST_F(ProgramLauncherTest, ADescendantHoldingTheConsoleDoesNotProlongTheWait) {
  // The background subshell inherits the output and holds it open for two seconds; waiting for end
  // of file would also collect "late".
  WriteScript("prog", "(sleep 2; echo late) &\necho early\n");
  RecordingConsole console;
  const ProgramExit exit = CreateProgramLauncher(&console)->RunToEnd("prog", {"prog"});
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(console.text, "<start>early\n");
}

// The program writes to the console as to a terminal: when the front end is
// slow to read, its writes wait; they never fail for a full pipe.
TEST_F(ProgramLauncherTest, OutputFasterThanTheConsoleIsNeverLost) {
  WriteScript("prog", "head -c 1000000 /dev/zero\n");
  struct SlowConsole final : ConsoleSink {
    void ProgramStarted() override { ::usleep(300'000); }  // the pipe fills meanwhile
    void Write(std::string_view output) override { received += output.size(); }
    void Idle() override {}
    std::size_t received = 0;
  } console;
  const ProgramExit exit = CreateProgramLauncher(&console)->RunToEnd("prog", {"prog"});
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(console.received, 1'000'000u);
}

TEST_F(ProgramLauncherTest, NeverLooksAlongThePath) {
  fs::create_directory("bin");
  WriteScript("bin/_update.exe", "touch found_on_path\n");
  const std::string saved_path = ::getenv("PATH");
  ::setenv("PATH", (dir() / "bin").c_str(), 1);
  RecordingConsole console;
  const ProgramExit exit = CreateProgramLauncher(&console)->RunToEnd("_update.exe", {"_update.exe"});
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(exit.started);
  EXPECT_EQ(exit.status, -1);
  EXPECT_EQ(console.starts, 0);
  EXPECT_FALSE(fs::exists("found_on_path"));
}

TEST_F(ProgramLauncherTest, WithoutAConsoleTheProgramSharesTheFrontEndsStreams) {
  // The kernel hands the interpreter the path that was executed, so $0 is ./prog and not the given
  // "prog"; that first argument is the program's name and does not count in $#.
  WriteScript("prog", "[ \"$0\" = ./prog ] && [ $# = 0 ] && touch ran\nexit 7\n");
  const ProgramExit exit = CreateProgramLauncher(nullptr)->RunToEnd("prog", {"prog"});
  EXPECT_TRUE(exit.started);
  EXPECT_EQ(exit.status, 7);
  EXPECT_TRUE(fs::exists("ran"));
}

}  // namespace
}  // namespace velmora
