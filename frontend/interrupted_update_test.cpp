// Whole updates on an in-memory installation, with the real applier running
// each payload the front end writes, killed at every file-changing step:
// every message tells the player truthfully whether another press finishes
// the update, and the update always ends with every file at its new version
// and nothing of its own left behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "applier/applier.h"
#include "applier/in_memory_run.h"
#include "applier/journal.h"
#include "applier/tests/faulty_platform.h"
#include "common/crc32.h"
#include "frontend/frontend_test_support.h"
#include "frontend/memory_file_services.h"
#include "frontend/payload_launch.h"
#include "frontend/update_sequence.h"
#include "stream/writer/stream_writer.h"

namespace velmora {
namespace {

using applier::FaultyPlatform;
using testing::RecordingMessageBox;
using testing::TestPayload;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;  // by host name ("/" separates)

Bytes Text(std::string_view text) { return {text.begin(), text.end()}; }

// `n` bytes that no two seeds share.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::uint32_t Size(const Bytes& b) { return static_cast<std::uint32_t>(b.size()); }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The installation and what the payloads make of it.
struct Versions {
  Versions() {
    original["_vx7700.exe"] = Pattern(kFirstInstallationSize, 1);
    original["vok1st.dat"] = Bytes(kSecondInstallationSize, 0x5A);
    original["vx7700.bat"] = Text("@echo off\r\n");
    original["adlib.mdi"] = Pattern(3000, 2);

    // The base update: the first file shrinks to version 2.0's size with a
    // new mark inside, another grows, one is created in a new directory.
    base = original;
    Bytes& exe = base["_vx7700.exe"];
    exe.resize(kBaseUpdatedSize);
    std::copy(kMark.begin(), kMark.end(), exe.begin() + kMarkAt);
    base["adlib.mdi"] = Join(original["adlib.mdi"], Text("GOLD"));
    base["data/v2.txt"] = Text("version 2.0\r\n");

    // The card update, after the obsolete files have gone.
    complete = base;
    complete.erase("vok1st.dat");
    complete.erase("vx7700.bat");
    complete["_vx7700.exe"] = Join(base["_vx7700.exe"], Pattern(5000, 3));
    complete["cfg/vx7700.ico"] = Pattern(766, 4);
  }

  static constexpr std::string_view kMark = "VX7700 V2.0";
  static constexpr std::size_t kMarkAt = 1000;
  Files original, base, complete;
};

// A patch program: an image of headers alone, then the stream.
Bytes Program(const stream::StreamWriter& w) { return applier::in_memory_program(w.finish()); }

// Rebuilds the file `dos_name` as `after` under a temporary name, from the
// old version as the commands `edit` adds say, and moves it to its place.
template <typename Edit>
void PatchedFile(stream::StreamWriter& w, const std::string& dos_name, const Bytes& after, Edit edit) {
  w.print("patching " + dos_name + " ... ");
  w.opentarget("t.$$$", Size(after));
  w.opensource(dos_name);
  edit();
  w.closesource();
  w.closetarget(Size(after), crc32(after));
  w.movefile("t.$$$", dos_name);
}

// Creates the file `dos_name` holding `content`.
void CreatedFile(stream::StreamWriter& w, const std::string& dos_name, const Bytes& content) {
  w.print("creating " + dos_name + " ... ");
  w.opentarget("c.$$$", Size(content));
  w.insert(content);
  w.closetarget(Size(content), crc32(content));
  w.movefile("c.$$$", dos_name);
}

// The base update's program and the variant's, from `v`.
Bytes BaseProgram(const Versions& v) {
  const Bytes& old_exe = v.original.at("_vx7700.exe");
  const Bytes& new_exe = v.base.at("_vx7700.exe");
  const Bytes& old_mdi = v.original.at("adlib.mdi");
  const Bytes& new_mdi = v.base.at("adlib.mdi");
  stream::StreamWriter w;
  w.print("update to VX7700 V2.0\n\n");
  w.checksource("_vx7700.exe", Size(old_exe), crc32(old_exe), Size(new_exe), crc32(new_exe));
  w.checksource("adlib.mdi", Size(old_mdi), crc32(old_mdi), Size(new_mdi), crc32(new_mdi));
  w.checkspace(Size(new_exe));
  PatchedFile(w, "_vx7700.exe", new_exe, [&] {
    w.copy(Versions::kMarkAt);
    w.insert(Text(Versions::kMark));
    w.seek(static_cast<std::int64_t>(Versions::kMark.size()));
    w.copy(kBaseUpdatedSize - Versions::kMarkAt - Versions::kMark.size());
  });
  PatchedFile(w, "adlib.mdi", new_mdi, [&] {
    w.copy(old_mdi.size());
    w.insert(Text("GOLD"));
  });
  CreatedFile(w, "data\\v2.txt", v.base.at("data/v2.txt"));
  w.end();
  return Program(w);
}

Bytes VariantProgram(const Versions& v) {
  const Bytes& old_exe = v.base.at("_vx7700.exe");
  const Bytes& new_exe = v.complete.at("_vx7700.exe");
  stream::StreamWriter w;
  w.print("Velmora 2.0 to 3DFX update\n\n");
  w.checksource("_vx7700.exe", Size(old_exe), crc32(old_exe), Size(new_exe), crc32(new_exe));
  w.checkspace(Size(new_exe));
  PatchedFile(w, "_vx7700.exe", new_exe, [&] {
    w.copy(old_exe.size());
    w.insert(std::span(new_exe).subspan(old_exe.size()));
  });
  CreatedFile(w, "cfg\\vx7700.ico", v.complete.at("cfg/vx7700.ico"));
  w.end();
  return Program(w);
}

// Runs the real applier on the in-memory installation: the program file the
// front end wrote there is its own. Steps are counted only while it runs.
// A crash (the platform's switch) or a kill after the run ends is reported
// as a kill by signal 9.
class ApplierLauncher final : public ProgramLauncher {
 public:
  explicit ApplierLauncher(FaultyPlatform& platform) : platform_(platform) {}

  ProgramExit RunToEnd(const std::string& file, const std::vector<std::string>& arguments) override {
    EXPECT_EQ(arguments, std::vector<std::string>{kPayloadFile});
    ++runs;
    if (!platform_.file(file)) return {};  // nothing there to start
    platform_.set_counting(true);
    int status;
    try {
      status = applier::run_applier(platform_);
    } catch (const FaultyPlatform::Crash&) {
      platform_.set_counting(false);
      killed = true;
      return {.started = true, .status = -1, .signal = 9};
    }
    platform_.set_counting(false);
    if (runs == kill_after_run) {
      killed = true;
      return {.started = true, .status = -1, .signal = 9};
    }
    return {.started = true, .status = status, .signal = 0};
  }

  int runs = 0;            // programs to start so far (the test resets it)
  int kill_after_run = 0;  // the run (counted from 1) killed as it returns
  bool killed = false;     // a run was killed

 private:
  FaultyPlatform& platform_;
};

// Every press writes a 50 MB probe, which AddressSanitizer's checked copies
// make slow: there the recovery loop kills each interrupted
// commit's recovery at every fourth step only, starting at a different one
// for each commit, so that every step still comes up.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kRecoveryStride = 4;
#else
constexpr std::uint64_t kRecoveryStride = 1;
#endif

// Where a press's payloads are killed: at a step of their file-changing
// calls in this press (from 1), or as the `after_run`-th run in this press
// returns (the commit complete, the process not yet ended).
struct Kill {
  std::uint64_t step = 0;
  int after_run = 0;
};

// What a press showed, and whether one of its payloads was killed.
struct Press {
  std::string text;
  bool killed = false;
};

// One player's machine: the installation in memory, the front end's files
// and launcher on it. A copy, or a machine reset to another, is that
// machine as it stands, to go on from in another way: the platform's copy
// shares file contents with the original, which neither changes in place
// (no power is lost here).
class Machine {
 public:
  explicit Machine(const Versions& versions) : platform_(kPayloadFile), files_(platform_), launcher_(platform_) {
    for (const auto& [name, content] : versions.original) platform_.add_file(name, content);
    platform_.set_counting(false);  // only the payloads' steps count
  }
  Machine(const Machine& other) : platform_(other.platform_), files_(platform_), launcher_(platform_) {}
  Machine& operator=(const Machine&) = delete;
  // The installation as `other` has it; the front end's files keep the
  // room they write in.
  void ResetTo(const Machine& other) { platform_ = other.platform_; }

  // Presses the button, its payloads killed as `kill` says; the one
  // message it must show is the press's text.
  Press PressButton(const UpdatePayload& base, const UpdatePayload& variant, Kill kill = {}) {
    launcher_.runs = 0;
    launcher_.killed = false;
    launcher_.kill_after_run = kill.after_run;
    platform_.crash_at(kill.step);
    messages_.shown.clear();
    RunUpdate(variant, {base, messages_, launcher_, files_});
    platform_.crash_at(0);
    EXPECT_EQ(messages_.shown.size(), 1u);
    return {messages_.shown.empty() ? "" : messages_.shown.back().text, launcher_.killed};
  }

  Files Snapshot() const {
    Files files;
    for (const std::string& name : platform_.file_names()) files[name] = *platform_.file(name);
    return files;
  }
  std::vector<std::string> FileNames() const { return platform_.file_names(); }
  bool HasJournal() const { return platform_.exists(applier::kJournalName); }
  std::uint64_t Steps() const { return platform_.steps(); }
  int Runs() const { return launcher_.runs; }
  MemoryFileServices& FrontEndFiles() { return files_; }
  void AddFile(std::string_view name, Bytes content) { platform_.add_file(name, std::move(content)); }
  // What the payloads have printed.
  const std::string& Console() const { return platform_.out; }

 private:
  FaultyPlatform platform_;
  MemoryFileServices files_;
  ApplierLauncher launcher_;
  RecordingMessageBox messages_;
};

class InterruptedUpdateTest : public ::testing::Test {
 protected:
  // Each press writes and drops a 50 MB probe and a machine holds a 14 MB
  // file: memory the heap keeps for reuse spares the system mapping,
  // clearing and unmapping it again for every one of the many runs.
  static void SetUpTestSuite() {
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }

  Press PressOn(Machine& machine, Kill kill = {}) {
    return machine.PressButton(base_.payload(), variant_.payload(), kill);
  }

  // Goes on from `start` after its `presses`: presses with `kills` in
  // turn, then again while told to press again (four presses in all at
  // most). Checks that every message told the truth and that the update
  // ended complete with nothing of its own left behind.
  void PlayToTheEnd(const Machine& start, std::vector<Press> presses, const std::vector<Kill>& kills) {
    Machine& machine = player_;
    machine.ResetTo(start);
    for (const Kill& kill : kills) {
      presses.push_back(PressOn(machine, kill));
      ASSERT_TRUE(presses.back().killed) << "press " << presses.size() << " was to be killed";
    }
    while (presses.back().text == kPayloadStoppedMessage && presses.size() < 4) presses.push_back(PressOn(machine));
    for (std::size_t k = 0; k < presses.size(); ++k) {
      SCOPED_TRACE("press " + std::to_string(k + 1) + ": " + presses[k].text);
      const bool last = k + 1 == presses.size();
      if (presses[k].text == kPayloadStoppedMessage) {
        // Told to press again: the next press finished, unless killed itself.
        ASSERT_FALSE(last);
        EXPECT_TRUE(presses[k + 1].killed || presses[k + 1].text == kCompletedMessage) << presses[k + 1].text;
      } else {
        // Told the update is over: it was the last press.
        EXPECT_TRUE(last);
        EXPECT_TRUE(presses[k].text == kCompletedMessage ||
                    (presses[k].killed && presses[k].text == kPayloadStoppedAtEndMessage));
      }
    }
    EXPECT_EQ(machine.Snapshot(), versions_.complete) << ::testing::PrintToString(machine.FileNames());
  }

  const Versions versions_;
  const TestPayload base_{BaseProgram(versions_)};
  const TestPayload variant_{VariantProgram(versions_)};
  const Machine fresh_{versions_};
  Machine player_{fresh_};  // where PlayToTheEnd plays
};

TEST_F(InterruptedUpdateTest, AnUpdateNotInterruptedCompletes) {
  Machine machine(fresh_);
  EXPECT_EQ(PressOn(machine).text, kCompletedMessage);
  EXPECT_EQ(machine.Runs(), 2);
  EXPECT_EQ(machine.Snapshot(), versions_.complete);
}

// Killed at each step of a whole update (both payloads), or as either
// payload returns, the player presses until told the update is over.
TEST_F(InterruptedUpdateTest, AKillAnywhereIsFinishedByTheNextPress) {
  Machine whole(fresh_);
  PressOn(whole);
  const std::uint64_t steps = whole.Steps();
  ASSERT_GT(steps, 20u);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    PlayToTheEnd(fresh_, {}, {{.step = step}});
  }
  for (int run = 1; run <= whole.Runs(); ++run) {
    SCOPED_TRACE("killed as run " + std::to_string(run) + " returned");
    PlayToTheEnd(fresh_, {}, {{.after_run = run}});
  }
  std::printf("[ crash points ] %llu steps and %d returns of a whole update\n",
              static_cast<unsigned long long>(steps), whole.Runs());
}

// The press that finishes an interrupted commit is killed in turn, at each
// of its own steps and as each of its payloads returns.
TEST_F(InterruptedUpdateTest, AKillDuringTheRecoveryIsFinishedByAFurtherPress) {
  Machine whole(fresh_);
  PressOn(whole);
  const std::uint64_t first_steps = whole.Steps();
  int commits = 0;
  std::uint64_t steps = 0;
  int returns = 0;
  for (std::uint64_t first = 1; first <= first_steps; ++first) {
    Machine interrupted(fresh_);
    const Press first_press = PressOn(interrupted, {.step = first});
    if (!interrupted.HasJournal()) continue;
    ++commits;
    Machine measured(interrupted);
    const std::uint64_t before = measured.Steps();
    PressOn(measured);
    const std::uint64_t recovery_steps = measured.Steps() - before;
    for (std::uint64_t step = 1 + first % kRecoveryStride; step <= recovery_steps; step += kRecoveryStride) {
      SCOPED_TRACE("killed at step " + std::to_string(first) + ", then at its recovery's step " + std::to_string(step));
      PlayToTheEnd(interrupted, {first_press}, {{.step = step}});
      ++steps;
    }
    for (int run = 1; run <= measured.Runs(); ++run) {
      SCOPED_TRACE("killed at step " + std::to_string(first) + ", then as its recovery's run " + std::to_string(run) +
                   " returned");
      PlayToTheEnd(interrupted, {first_press}, {{.after_run = run}});
    }
    returns += measured.Runs();
  }
  ASSERT_GT(commits, 0);
  std::printf("[ crash points ] %llu steps and %d returns of the presses that finish %d interrupted commits\n",
              static_cast<unsigned long long>(steps), returns, commits);
}

// A journal found before anything else is finished by the base payload
// unless it is the variant's own: a damaged one is discarded, another
// program's is completed, and one still there after its payload's run (here
// it could not be written) is reported.
TEST_F(InterruptedUpdateTest, AJournalOfAnotherKindIsLeftToTheBasePayload) {
  const std::string foreign = applier::encode_journal(
      {.program = {.size = 5, .checksum = 0x1234}, .moves = {{"_new9.$$$", "readme.txt", "_old9.$$$"}}});
  struct Case {
    const char* what;
    std::string journal;
    bool payload_refused;
    std::string message;
    Files after;
  };
  Files complete_with_readme = versions_.complete;
  complete_with_readme["readme.txt"] = Text("from another update");
  Files original_as_left = versions_.original;
  original_as_left["_patch.jnl"] = Text(foreign);
  original_as_left["_new9.$$$"] = Text("from another update");
  const Case cases[] = {
      {"damaged", foreign.substr(0, foreign.size() - 3), false, kCompletedMessage, versions_.complete},
      {"another program's", foreign, false, kCompletedMessage, complete_with_readme},
      {"payload not written", foreign, true,
       std::string(kPayloadNotWrittenMessage) + "; " + kInterruptedNotFinishedMessage, original_as_left},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine(fresh_);
    machine.AddFile("_patch.jnl", Text(c.journal));
    machine.AddFile("_new9.$$$", Text("from another update"));
    if (c.payload_refused) machine.FrontEndFiles().RefuseDataAtClose(kPayloadFile);
    EXPECT_EQ(PressOn(machine).text, c.message);
    EXPECT_EQ(machine.Snapshot(), c.after) << ::testing::PrintToString(machine.FileNames());
    // The variant ran once, for its own update, after the base payload.
    const std::string& console = machine.Console();
    const std::size_t variant_title = console.find("3DFX update");
    EXPECT_EQ(variant_title == std::string::npos, c.payload_refused) << console;
    if (variant_title != std::string::npos) {
      EXPECT_EQ(console.find("3DFX update", variant_title + 1), std::string::npos) << console;
      EXPECT_LT(console.find("update to VX7700 V2.0"), variant_title) << console;
    }
  }
}

// Data refused at the close (a share or quota) means the payload was not
// written: it is never started, and nothing has changed.
TEST_F(InterruptedUpdateTest, APayloadRefusedAtItsCloseIsNeverStarted) {
  Machine machine(fresh_);
  machine.FrontEndFiles().RefuseDataAtClose(kPayloadFile);
  EXPECT_EQ(PressOn(machine).text, std::string(kPayloadNotWrittenMessage) + "; " + kNothingChangedMessage);
  EXPECT_EQ(machine.Runs(), 0);
  EXPECT_EQ(machine.Snapshot(), versions_.original);
}

}  // namespace
}  // namespace velmora
