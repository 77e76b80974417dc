// The applier program itself: a copy of build/bin/applier with a stream
// appended, run as a process in a scratch directory.
#include <sys/wait.h>

#include <algorithm>

#include "applier/tests/applier_test_fixture.h"

namespace velmora::applier {
namespace {

struct ProcessResult {
  int status;
  std::string console;  // standard output and standard error as they interleave
};

class ApplierProgramTest : public ScratchDirectoryTest {
 protected:
  // Writes the applier image, `padding` bytes and the stream as patch.exe.
  void write_program(const stream::StreamWriter& w, std::size_t padding = 0) {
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

// The stream starts right behind the image, where its ELF headers say the
// image ends. A program damaged at its end (every bit of its trailer
// changed, a byte put in front of the stream) or cut short in its download
// is refused and changes nothing.
TEST_F(ApplierProgramTest, AppliesOnlyAStreamRightBehindItsImage) {
  stream::StreamWriter w;
  w.print("demo\n");
  w.opentarget("new.$$$", 3);
  w.insert(bytes("abc"));
  w.closetarget(3, 0xCA6598D0);
  w.movefile("new.$$$", "new.txt");
  w.end();
  write_program(w);
  auto r = run_program();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console, "demo\ncompleted\n\npatch successfully applied\n");
  EXPECT_EQ(read_file("new.txt"), "abc");
  EXPECT_FALSE(exists("new.$$$"));
  std::filesystem::remove("new.txt");

  const std::string good = read_file("patch.exe");
  const std::size_t stream_size = w.finish().size();
  std::vector<std::pair<std::string, std::string>> variants;
  for (std::size_t bit = 0; bit < 64; ++bit) {
    std::string damaged = good;
    damaged[good.size() - 8 + bit / 8] ^= static_cast<char>(1 << (bit % 8));
    variants.emplace_back("trailer bit " + std::to_string(bit), damaged);
  }
  // (Cut inside the image, a program can't even start: the system refuses
  // or kills it.)
  for (const std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{9}, std::size_t{30}, stream_size - 1,
                                stream_size + 1})
    variants.emplace_back("cut " + std::to_string(cut) + " bytes short", good.substr(0, good.size() - cut));
  write_program(w, 1);
  variants.emplace_back("a zero byte in front of the stream", read_file("patch.exe"));
  for (const auto& [what, program] : variants) {
    SCOPED_TRACE(what);
    write_file("patch.exe", program);
    r = run_program();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.console.starts_with("patch file damaged: ")) << r.console;
    EXPECT_FALSE(exists("new.txt"));
    EXPECT_FALSE(exists("new.$$$"));
  }
}

// The program refuses a stream that names the commit's backup before it
// writes anything.
TEST_F(ApplierProgramTest, AStreamNamingTheCommitsBackupIsRefused) {
  write_file("a.dat", "old");
  write_program(stream_naming_a_backup());
  const ProcessResult r = run_program();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.console, kBackupNameRefusal);
  EXPECT_EQ(read_file("a.dat"), "old");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(".")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.dat", "patch.exe"}));
}

// Progress stands complete on the console before the error that ends its line.
TEST_F(ApplierProgramTest, FatalErrorEndsTheProgressLine) {
  write_file("old.txt", "old");
  stream::StreamWriter w;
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
    stream::StreamWriter w;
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
  stream::StreamWriter w;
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

// Single-byte damage anywhere in a real three-file program, run as a
// process: it fails with every file as it was and nothing left behind, or
// succeeds with every file whole. Never a hang.
TEST_F(ApplierProgramTest, DamagedProgramsLeaveEveryFileWhole) {
  const std::string names[] = {"a.dat", "b.dat", "c.dat"};
  std::vector<std::string> olds, news;
  for (int k = 0; k < 3; ++k) {
    std::string old;
    for (int i = 0; i < 3000; ++i) old += static_cast<char>('a' + (i * (k + 3)) % 26);
    olds.push_back(old);
    news.push_back(old.substr(1000) + "new" + std::to_string(k) + old.substr(0, 1000));
  }
  stream::StreamWriter w;
  for (int k = 0; k < 3; ++k)
    w.checksource(names[k], 3000, crc32(bytes(olds[k])), 3004, crc32(bytes(news[k])));
  w.checkspace(3 * 3004);
  for (int k = 0; k < 3; ++k) {
    const std::string temp = names[k].substr(0, 1) + ".$$$";
    w.opentarget(temp, 3004);
    w.opensource(names[k]);
    w.seek(1000);
    w.copy(2000);
    w.insert(bytes("new" + std::to_string(k)));
    w.seek(-3000);
    w.copy(1000);
    w.closesource();
    w.closetarget(3004, crc32(bytes(news[k])));
    w.movefile(temp, names[k]);
  }
  w.end();
  const auto stream = w.finish();
  const std::string image = read_file(VELMORA_APPLIER_PATH);
  std::uint32_t seed = 11;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < 3; ++k) write_file(names[k], olds[k]);
    auto damaged = stream;
    seed = seed * 1'103'515'245u + 12'345u;
    damaged[(seed >> 8) % damaged.size()] ^= static_cast<std::uint8_t>(1 + (seed >> 3) % 255);
    write_file("patch.exe", image + std::string(damaged.begin(), damaged.end()));
    std::filesystem::permissions("patch.exe", std::filesystem::perms::owner_all);
    const auto r = run_program();
    ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status;
    for (int k = 0; k < 3; ++k) {
      const std::string now = read_file(names[k]);
      if (r.status == 255) ASSERT_EQ(now, olds[k]) << r.console;
      else ASSERT_TRUE(now == olds[k] || now == news[k]) << names[k];
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      ASSERT_FALSE(e.path().filename().string().ends_with(".$$$")) << e.path();
  }
}

// A compact program whose literal and difference sections are large enough
// to be decoded on the program's worker threads: it rebuilds its file, and
// damage to the coded bytes, which the workers meet first, ends the run with
// the old file as it was and nothing left behind, or changes no byte of the
// result. Never a hang.
TEST_F(ApplierProgramTest, SectionsDecodedOnWorkersRebuildOrFailCleanly) {
  std::string old(5 << 20, '\0'), literals(5 << 20, '\0');
  for (std::size_t k = 0; k < old.size(); ++k) {
    old[k] = static_cast<char>((k * 2654435761u) >> 13);
    literals[k] = static_cast<char>(k % 253 < 50 ? (k * 40503u) >> 7 : k / 9);
  }
  std::string fresh = old;
  std::vector<std::uint8_t> differences(old.size(), 0);
  for (std::size_t k = 0; k < old.size(); k += 2 + k % 3) {
    differences[k] = static_cast<std::uint8_t>(k | 1);
    fresh[k] = static_cast<char>(fresh[k] + static_cast<char>(differences[k]));
  }
  const std::string wanted = fresh + literals;
  stream::StreamWriter w;
  w.checksource("game.pak", old.size(), crc32(bytes(old)), wanted.size(), crc32(bytes(wanted)));
  w.opentarget("game.$$$", static_cast<std::uint32_t>(wanted.size()));
  w.opensource("game.pak");
  w.add(differences);
  w.insert(bytes(literals));
  w.closesource();
  w.closetarget(static_cast<std::uint32_t>(wanted.size()), crc32(bytes(wanted)));
  w.movefile("game.$$$", "game.pak");
  w.end();
  const auto stream = w.finish_compact();
  const std::string image = read_file(VELMORA_APPLIER_PATH);
  std::uint32_t seed = 5;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    write_file("game.pak", old);
    auto damaged = stream;
    if (round > 0) {  // a byte in the coded sections' second half, where the workers run far ahead
      seed = seed * 1'103'515'245u + 12'345u;
      damaged[damaged.size() / 2 + (seed >> 8) % (damaged.size() / 2 - 16)] ^= static_cast<std::uint8_t>(1 + seed % 255);
    }
    write_file("patch.exe", image + std::string(damaged.begin(), damaged.end()));
    std::filesystem::permissions("patch.exe", std::filesystem::perms::owner_all);
    const auto r = run_program();
    if (round == 0) {
      ASSERT_EQ(r.status, 0) << r.console;
    }
    ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status;
    ASSERT_TRUE(read_file("game.pak") == (r.status == 0 ? wanted : old)) << r.console;
    EXPECT_FALSE(exists("game.$$$"));
  }
}

// Memory running out is a fatal error like any other: its message, status
// 255, nothing written. (The compact section's 8 MiB dictionary is more
// than the program may map here.)
TEST_F(ApplierProgramTest, RunningOutOfMemoryEndsTheRunWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more than the limit leaves";
#endif
  const std::vector<std::uint8_t> zeros(9 << 20, 0);
  stream::StreamWriter w;
  w.opentarget("big.$$$", static_cast<std::uint32_t>(zeros.size()));
  w.insert(zeros);
  w.closetarget(static_cast<std::uint32_t>(zeros.size()), crc32(zeros));
  w.movefile("big.$$$", "big.dat");
  w.end();
  const auto stream = w.finish_compact();
  write_file("patch.exe", read_file(VELMORA_APPLIER_PATH) + std::string(stream.begin(), stream.end()));
  std::filesystem::permissions("patch.exe", std::filesystem::perms::owner_all);
  const int raw = std::system("ulimit -v 6144; ./patch.exe > console.txt 2>&1");
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 255);
  EXPECT_EQ(read_file("console.txt"), "out of memory\n");
  EXPECT_FALSE(exists("big.$$$"));
  EXPECT_FALSE(exists("big.dat"));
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
