// End to end: the three payload programs, written out of the embedded
// payloads and run as the front end runs them ("_update.exe" in the
// installation's directory, its own name as the only argument), on copies
// of the generated installation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/file_identity.h"
#include "payloads/update_payload.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using Identities = std::map<std::string, FileIdentity>;

// file_size() throws if the file is missing, so a missing file fails the test instead of passing
// for an empty one.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The console may end lines with CR LF; compare with LF.
  std::string out;
  // Drops a CR only if an LF follows: "a\r\nb\r" becomes "a\nb\r".
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

FileIdentity identity_of(const fs::path& path) {
  const auto bytes = read_file(path);
  return {static_cast<std::uint32_t>(bytes.size()), crc32(bytes)};
}

// Every regular file below `dir`, by relative path.
Identities snapshot(const fs::path& dir) {
  Identities all;
  // Only regular files are recorded, so an added or removed empty directory does not show in a
  // comparison. generic_string() gives keys with forward slashes, the form the expected tables
  // use.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all[fs::relative(e.path(), dir).generic_string()] = identity_of(e.path());
  return all;
}

// An exit status lies between 0 and 255, so -1 cannot be mistaken for one. It also remains if fork
// or waitpid fails.
struct RunResult {
  int status = -1;  // exit status, or -1 if it did not exit normally
  std::string out;
  std::string err;
};

// What the front end does with a payload: write it to "_update.exe" in the
// installation's directory, start it there with its own name as argument
// zero, wait, delete it.
RunResult run_payload(const UpdatePayload& payload, const fs::path& dir) {
  const fs::path program = dir / "_update.exe";
  {
    // The inner block closes the file before it is started; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream out(program, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.bytes), *payload.count);
  }
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
  // The captured output goes beside the installation, not into it, so that it never appears in a
  // snapshot of the directory.
  const fs::path out_file = dir.parent_path() / (dir.filename().string() + ".out");
  const fs::path err_file = dir.parent_path() / (dir.filename().string() + ".err");
  const pid_t child = fork();
  if (child == 0) {
    // Opened before chdir, so that a relative path still means the same file as in the parent.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stream buffers that the child inherited from the test
    // process. A failed setup or exec thus reaches the parent as status 127, which no test
    // expects.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    // execv takes pointers to non-const char, so the name is a local array and not a literal.
    char name[] = "_update.exe";
    char* argv[] = {name, nullptr};
    ::execv("./_update.exe", argv);
    _exit(127);
  }
  RunResult run;
  int status = 0;
  // waitpid is reached only if fork succeeded. A child killed by a signal fails WIFEXITED and
  // leaves the status at -1.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = read_text(out_file);
  run.err = read_text(err_file);
  // Removed before returning, so that a snapshot taken after a run holds only the installation's
  // files.
  fs::remove(program);
  fs::remove(out_file);
  fs::remove(err_file);
  return run;
}

// ---- what the scripts record ------------------------------------------------

const Identities kBaseWrites{
    {"_vx7700.exe", {1'675'537, 0x7F0D6D3C}},    {"cfg/nolt", {6, 0x5EEF91D2}},
    {"config.dat", {57'982, 0x61D798DA}},         {"config.exe", {13'590, 0x10148742}},
    {"diagnost.exe", {544'193, 0x7621D79D}},      {"vok.dat", {40'484'862, 0xF3E292DA}},
    {"iff/256/gamopts.lbm", {222'024, 0x1977A7E8}}, {"navig.nav", {963'521, 0x491DC975}},
    {"readme.txt", {30'247, 0x5AB437EE}},
};

// Compared as a whole, so the order of the blocks matters too. The source checks that precede the
// first block add no line when they pass.
const char kBaseOutput[] =
    "update to VX7700 V2.0\n\n"
    "patching _vx7700.exe ... completed\n"
    "creating cfg/nolt ... completed\n"
    "creating config.dat ... completed\n"
    "creating config.exe ... completed\n"
    "patching diagnost.exe ... completed\n"
    "patching vok.dat ... completed\n"
    "patching iff/256/gamopts.lbm ... completed\n"
    "patching navig.nav ... completed\n"
    "patching readme.txt ... completed\n"
    "\npatch successfully applied\n";

// `other` is the variant that has to refuse an installation this one has updated. The references
// point to global payload objects, so a Variant can be copied and returned freely. `writes` lists
// the files the run replaces or creates, with their identities afterwards.
struct Variant {
  const char* name;
  const UpdatePayload& payload;
  const UpdatePayload& other;
  Identities writes;
  std::string output;
};

// The lines both variants print, in block order. Names appear here with the backslash the program
// prints, while the tables of identities use the forward slash that snapshot() produces for the
// same files.
const char kVariantLines[] =
    "patching _vx7700.exe ... completed\n"
    "creating cfg\\vx7700.ico ... completed\n"
    "creating cfg\\wrench.ico ... completed\n"
    "patching config.exe ... completed\n"
    "patching diagnost.exe ... completed\n"
    "patching vx7700.exe ... completed\n"
    "creating vx7700.pif ... completed\n";

// Files that come out identical from either variant. Both also write _vx7700.exe and diagnost.exe,
// but with different results, so three_dfx() and rendition() add those themselves.
const Identities kVariantCommon{
    {"cfg/vx7700.ico", {1'078, 0x02AC0CE2}},
    {"cfg/wrench.ico", {1'078, 0xA184E0DB}},
    {"config.exe", {57'914, 0x5BACEC21}},
    {"vx7700.exe", {16'144, 0x885B36B4}},
    {"vx7700.pif", {967, 0x2290FFDD}},
};

Variant three_dfx() {
  Variant v{"3DFX", ThreeDfxPayload, RenditionPayload, kVariantCommon, ""};
  v.writes["_vx7700.exe"] = {2'569'210, 0x23587EC1};
  v.writes["diagnost.exe"] = {968'027, 0x60BAFACD};
  v.output = std::string("Velmora 2.0 to 3DFX update\n\n") + kVariantLines + "\npatch successfully applied\n";
  return v;
}

// Rendition writes one file more than 3DFX, and its line comes after the shared ones.
Variant rendition() {
  Variant v{"Rendition", RenditionPayload, ThreeDfxPayload, kVariantCommon, ""};
  v.writes["_vx7700.exe"] = {2'349'186, 0x38BFFB1A};
  v.writes["diagnost.exe"] = {742'331, 0xCE3C4A89};
  v.writes["spd3d.uc"] = {67'280, 0xF39895AA};
  v.output = std::string("Velmora 2.0 to Rendition update\n\n") + kVariantLines +
             "creating spd3d.uc ... completed\n\npatch successfully applied\n";
  return v;
}

const char kAlreadyPatched[] = "file is already patched\n";

// `old_size` is the size the script wants to find, not the size of the file that is there. A
// missing file gives the same message.
std::string different(const std::string& name, std::uint32_t old_size) {
  return "unable to patch '" + name + "' file is different\nsize should be " + std::to_string(old_size) + "\n\n";
}

// Each test works in a copy of the generated installation.
class PayloadPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) / ("velmora_payloads_" + std::to_string(::getpid()));
    dir_ = root_ / info->name();
    // Clears what an earlier run with the same process id may have left. The root has to exist
    // before the copy, which creates dir_ but not its parent.
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::copy(VELMORA_INSTALLATION_DIR, dir_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Asserts that every file in `expected` has its recorded identity.
  void expect_files(const Identities& expected) {
    // Files outside `expected` are ignored here; the tests compare whole snapshots where nothing
    // else may change.
    const Identities now = snapshot(dir_);
    for (const auto& [name, id] : expected) {
      // Guards the at() below, which would throw for a missing name. In a helper an ASSERT leaves
      // only the helper, so the calling test goes on.
      ASSERT_EQ(now.count(name), 1u) << name << " missing";
      EXPECT_EQ(now.at(name), id) << name;
    }
  }

  // No temporary file is left anywhere.
  void expect_no_temporaries() {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      EXPECT_NE(e.path().extension(), ".$$$") << e.path();
  }

  // What the front end deletes between the base update and the variant.
  void delete_first_version_files() {
    // remove() of a file that does not exist is no error, so this also works if one of them is
    // already gone.
    fs::remove(dir_ / "vok1st.dat");
    fs::remove(dir_ / "vx7700.bat");
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(PayloadPrograms, BaseThenEachVariantUpdatesEveryFileAndRefusesASecondRun) {
  for (const Variant& v : {three_dfx(), rendition()}) {
    SCOPED_TRACE(v.name);
    // Each variant has to start from the first version again, because the base update refuses an
    // installation a variant has changed. The old copy goes first, since copy() fails on files
    // that already exist.
    fs::remove_all(dir_);
    fs::copy(VELMORA_INSTALLATION_DIR, dir_, fs::copy_options::recursive);

    const RunResult base = run_payload(BaseUpdatePayload, dir_);
    EXPECT_EQ(base.status, 0) << base.err;
    EXPECT_EQ(base.out, kBaseOutput);
    EXPECT_EQ(base.err, "");
    expect_files(kBaseWrites);
    expect_no_temporaries();
    delete_first_version_files();
    // Taken after the deletions, so the two deleted files are not expected in the final state.
    const Identities after_base = snapshot(dir_);

    const RunResult variant = run_payload(v.payload, dir_);
    EXPECT_EQ(variant.status, 0) << variant.err;
    EXPECT_EQ(variant.out, v.output);
    EXPECT_EQ(variant.err, "");
    expect_files(v.writes);
    expect_no_temporaries();
    // What the variant does not name stays as the base update left it.
    const Identities final_state = snapshot(dir_);
    // at() throws if the variant removed a file it does not name, so a loss is caught as well as a
    // change.
    for (const auto& [name, id] : after_base) {
      if (v.writes.count(name) == 0) {
        EXPECT_EQ(final_state.at(name), id) << name;
      }
    }

    // Second runs of either script, and the other variant, change nothing.
    struct Again {
      const UpdatePayload& payload;
      std::string title;
      std::string message;
    };
    // Each refusal comes from the check of a file's current version. The same variant finds its
    // own result and says so. The other variant wants the base update's _vx7700.exe of 1,675,537
    // bytes, and the base update wants the first version's 1,682,129 bytes, but both find the file
    // this variant wrote.
    const Again again[] = {
        {v.payload, "", kAlreadyPatched},
        {v.other, "", different("_vx7700.exe", 1'675'537)},
        {BaseUpdatePayload, "update to VX7700 V2.0\n\n", different("_vx7700.exe", 1'682'129)},
    };
    for (const auto& a : again) {
      const RunResult r = run_payload(a.payload, dir_);
      // An exit code of -1 arrives as 255, since only the low eight bits are passed on.
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, a.message);
      EXPECT_EQ(snapshot(dir_), final_state);
    }
  }
}

// The title is printed ahead of the checks, so it appears even in a run that is refused; the lack
// of any "patching" line shows that no block began.
TEST_F(PayloadPrograms, BaseRunTwiceStopsAtTheFirstCheck) {
  ASSERT_EQ(run_payload(BaseUpdatePayload, dir_).status, 0);
  const Identities updated = snapshot(dir_);
  const RunResult again = run_payload(BaseUpdatePayload, dir_);
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.out, "update to VX7700 V2.0\n\n");
  EXPECT_EQ(again.err, kAlreadyPatched);
  EXPECT_EQ(snapshot(dir_), updated);
}

// readme.txt is the last file the base script patches, so the checks of the files before it have
// passed when this one fails. The unchanged snapshot shows that checks and writes are not
// interleaved.
TEST_F(PayloadPrograms, MissingReadmeStopsTheBaseUpdateBeforeAnyWrite) {
  fs::remove(dir_ / "readme.txt");
  const Identities before = snapshot(dir_);
  const RunResult run = run_payload(BaseUpdatePayload, dir_);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "update to VX7700 V2.0\n\n");
  EXPECT_EQ(run.err, different("readme.txt", 21'360));
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(PayloadPrograms, WithoutCfgTheMarkerArrivesInADirectoryMadeForIt) {
  // Takes away the directory of cfg/nolt, which the program then has to make. The file itself is
  // covered by kBaseWrites at the end.
  fs::remove_all(dir_ / "cfg");
  const RunResult run = run_payload(BaseUpdatePayload, dir_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kBaseOutput);
  EXPECT_FALSE(fs::exists(dir_ / "nolt.$$$"));
  expect_files(kBaseWrites);
}

TEST_F(PayloadPrograms, VariantAfterABaseUpdateStoppedInItsFirstBlockWritesNothing) {
  // A directory in the way of block 1's temporary file stops the base update
  // before "_vx7700.exe" is replaced.
  fs::create_directory(dir_ / "_vx7700.$$$");
  const RunResult base = run_payload(BaseUpdatePayload, dir_);
  EXPECT_EQ(base.status, 255);
  EXPECT_EQ(base.err, "couldn't open _vx7700.$$$\n");
  // The old program keeps its size and checksum, because the move over it is the last step of its
  // block.
  EXPECT_EQ(identity_of(dir_ / "_vx7700.exe"), (FileIdentity{1'682'129, 0x13F406BC}));
  fs::remove(dir_ / "_vx7700.$$$");
  // Both deletions are done after the failed update too, so the variants meet first-version files
  // without vok1st.dat and vx7700.bat.
  delete_first_version_files();

  // Both variants run on the same tree without a fresh copy, which works only because neither
  // changes it; the snapshot in each round checks that.
  for (const Variant& v : {three_dfx(), rendition()}) {
    SCOPED_TRACE(v.name);
    const Identities before = snapshot(dir_);
    const RunResult run = run_payload(v.payload, dir_);
    EXPECT_EQ(run.status, 255);
    // Each variant asks for the 1,675,537 bytes the base update would have written and finds the
    // 1,682,129 of the first version.
    EXPECT_EQ(run.err, different("_vx7700.exe", 1'675'537));
    EXPECT_EQ(snapshot(dir_), before);
  }
}

}  // namespace
}  // namespace velmora
