// The applier program itself: a copy of build/bin/applier with a stream
// appended, run as a process in a scratch directory.
#include <sys/wait.h>

#include "applier/applier_test_fixture.h"

namespace velmora::applier {
namespace {

struct ProcessResult {
  int status;
  std::string console;  // standard output and standard error as they interleave
};

class ApplierProgramTest : public ScratchDirectoryTest {
 protected:
  // Writes the applier image, `padding` bytes and the stream as patch.exe.
  void write_program(const StreamWriter& w, std::size_t padding = 0) {
    std::string program = read_file(VELMORA_APPLIER_PATH) + std::string(padding, '\0');
    const auto stream = w.finish();
    program.append(stream.begin(), stream.end());
    write_file("patch.exe", program);
    std::filesystem::permissions("patch.exe", std::filesystem::perms::owner_all);
  }
  ProcessResult run_program() {
    const int raw = std::system("./patch.exe > console.txt 2>&1");
    ProcessResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file("console.txt")};
    std::filesystem::remove("console.txt");
    return r;
  }
};

TEST_F(ApplierProgramTest, AppliesItsOwnStreamBehindAnyImageLength) {
  StreamWriter w;
  w.print("demo\n");
  w.opentarget("new.$$$", 3);
  w.insert(bytes("abc"));
  w.closetarget(3, 0xCA6598D0);
  w.movefile("new.$$$", "new.txt");
  w.end();
  for (std::size_t padding : {0, 1, 4099}) {
    write_program(w, padding);
    const auto r = run_program();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "demo\ncompleted\n\npatch successfully applied\n");
    EXPECT_EQ(read_file("new.txt"), "abc");
    EXPECT_FALSE(exists("new.$$$"));
    std::filesystem::remove("new.txt");
  }
}

// Progress stands complete on the console before the error that ends its line.
TEST_F(ApplierProgramTest, FatalErrorEndsTheProgressLine) {
  write_file("old.txt", "old");
  StreamWriter w;
  w.opentarget("old.$$$", 3);
  w.opensource("old.txt");
  w.copy(3);
  w.closesource();
  w.closetarget(3, 0);
  w.movefile("old.$$$", "old.txt");
  w.end();
  write_program(w);
  const auto r = run_program();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.console, "patching old.txt ... checksum failure on old.$$$\n");
  EXPECT_EQ(read_file("old.txt"), "old");
  EXPECT_FALSE(exists("old.$$$"));
}

// A replaced file keeps its permission bits; a link planted at a temporary
// name is removed, never written through; a name through a linked directory
// is refused before anything is written.
TEST_F(ApplierProgramTest, ReplacedFilesKeepTheirModeAndPlantedLinksLeadNowhere) {
  write_file("outside.txt", "precious");
  for (const auto mode : {std::filesystem::perms(0755), std::filesystem::perms(0600)}) {
    write_file("tool.exe", "old");
    std::filesystem::permissions("tool.exe", mode);
    std::filesystem::remove("tool.$$$");
    std::filesystem::create_symlink(dir_ / "outside.txt", "tool.$$$");
    StreamWriter w;
    w.opentarget("tool.$$$", 3);
    w.insert(bytes("new"));
    w.closetarget(3, crc32(bytes("new")));
    w.movefile("tool.$$$", "tool.exe");
    w.end();
    write_program(w);
    const auto r = run_program();
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(read_file("tool.exe"), "new");
    EXPECT_EQ(std::filesystem::status("tool.exe").permissions() & std::filesystem::perms::mask, mode);
    EXPECT_EQ(read_file("outside.txt"), "precious");
    EXPECT_FALSE(exists("tool.$$$"));
  }

  std::filesystem::create_directory_symlink(dir_.parent_path(), "up");
  StreamWriter w;
  w.opentarget("x.$$$", 1);
  w.insert(bytes("x"));
  w.closetarget(1, crc32(bytes("x")));
  w.movefile("x.$$$", "up\\x.txt");
  w.end();
  write_program(w);
  const auto r = run_program();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.console, "the name up\\x.txt leaves the current directory\n");
  EXPECT_FALSE(exists("x.$$$"));
}

TEST_F(ApplierProgramTest, TheBareApplierSaysItCarriesNoPatch) {
  write_file("patch.exe", read_file(VELMORA_APPLIER_PATH) + std::string(8, '\0'));
  std::filesystem::permissions("patch.exe", std::filesystem::perms::owner_all);
  const auto r = run_program();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.console, "this program carries no patch\n");
}

}  // namespace
}  // namespace velmora::applier
