// Whole updates run with real patch programs: the applier's image with a
// stream appended, as the embedded payloads are built.
#include <gtest/gtest.h>

#include "common/crc32.h"
#include "frontend/frontend_test_support.h"
#include "frontend/payload_launch.h"
#include "frontend/update_sequence.h"
#include "stream/writer/stream_writer.h"

namespace velmora {
namespace {

using testing::MakeFileOfSize;
using testing::ReadBytes;
using testing::ReadText;
using testing::RecordingConsole;
using testing::RecordingMessageBox;
using testing::TestPayload;
namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Console text with its line ends as LF (the Windows console's are CR LF).
std::string Lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Whether the applier image is a Windows program, which can be signed.
bool ImageIsSignable() {
  const std::vector<std::uint8_t> image = ReadBytes(VELMORA_APPLIER_IMAGE);
  return image.size() > 2 && image[0] == 'M' && image[1] == 'Z';
}

// `image` and `stream` as a signer leaves the program that mkpatch writes:
// zeros between them make the program a multiple of 8 bytes, a certificate
// table follows (stand-in bytes: the applier never reads them) and the PE
// header's security directory entry points at it.
std::vector<std::uint8_t> SignedProgram(std::vector<std::uint8_t> image, const std::vector<std::uint8_t>& stream) {
  image.resize(image.size() + (8 - (image.size() + stream.size()) % 8) % 8, 0);
  std::vector<std::uint8_t> program = std::move(image);
  program.insert(program.end(), stream.begin(), stream.end());
  const auto table_at = static_cast<std::uint32_t>(program.size());
  const std::uint32_t table_size = 0x400;
  program.resize(program.size() + table_size, 0x30);
  const std::uint32_t pe_at = program[0x3C] | program[0x3D] << 8 | program[0x3E] << 16 | program[0x3F] << 24;
  const std::size_t entry = pe_at + 24 + 112 + 4 * 8;  // PE32+: the fifth data directory
  EXPECT_EQ(program[pe_at + 24] | program[pe_at + 25] << 8, 0x20B) << "a PE32+ image";
  for (int k = 0; k < 4; ++k) {
    program[entry + k] = static_cast<std::uint8_t>(table_at >> (8 * k));
    program[entry + 4 + k] = static_cast<std::uint8_t>(table_size >> (8 * k));
  }
  return program;
}

// A patch program that prints `title`, requires `required` to exist and
// creates the file `created` holding `content`; `checksum_off` makes its
// verification fail; `signed_like` makes it as SignedProgram.
std::vector<std::uint8_t> PatchProgram(std::string_view title, const std::string& required,
                                       const std::string& created, std::string_view content,
                                       bool checksum_off = false, bool signed_like = false) {
  stream::StreamWriter w;
  w.print(title);
  const std::string names[] = {required};
  w.findsource("couldn't find files to update", names);
  w.print("creating " + created + " ... ");
  w.opentarget("new.$$$", static_cast<std::uint32_t>(content.size()));
  w.insert(Bytes(content));
  w.closetarget(static_cast<std::uint32_t>(content.size()), crc32(Bytes(content)) ^ (checksum_off ? 1u : 0u));
  w.movefile("new.$$$", created);
  w.end();
  std::vector<std::uint8_t> program = ReadBytes(VELMORA_APPLIER_IMAGE);
  const std::vector<std::uint8_t> stream = w.finish();
  if (signed_like) return SignedProgram(std::move(program), stream);
  program.insert(program.end(), stream.begin(), stream.end());
  return program;
}

class PatchProgramUpdateTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    testing::ScratchDirTest::SetUp();
    MakeInstallation();
  }
  void MakeInstallation() {
    for (const fs::directory_entry& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    MakeFileOfSize(kFirstInstallationFile, kFirstInstallationSize);
    MakeFileOfSize(kSecondInstallationFile, kSecondInstallationSize);
    std::ofstream(kObsoleteBatchFile) << "@echo off\r\n";
    std::ofstream("adlib.mdi") << "x";
  }
  void Update(const TestPayload& base, const TestPayload& variant) {
    RunUpdate(variant.payload(), {base.payload(), messages_, *launcher_, *files_});
  }
  RecordingMessageBox messages_;
  RecordingConsole console_;
  std::unique_ptr<ProgramLauncher> launcher_ = CreateProgramLauncher(&console_);
  std::unique_ptr<FileServices> files_ = CreateDiskFileServices();
};

TEST_F(PatchProgramUpdateTest, CompletesWithBothProgramsApplied) {
  const TestPayload base(PatchProgram("update to VX7700 V2.0\n\n", "adlib.mdi", "v2.txt", "version 2.0"));
  const TestPayload variant(PatchProgram("Velmora 2.0 to 3DFX update\n\n", "_vx7700.exe", "3dfx.txt", "3dfx"));
  Update(base, variant);
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"update completed"}));
  EXPECT_EQ(Lines(console_.text),
            "<start>update to VX7700 V2.0\n\ncreating v2.txt ... completed\n\npatch successfully applied\n"
            "<start>Velmora 2.0 to 3DFX update\n\ncreating 3dfx.txt ... completed\n\npatch successfully applied\n");
  EXPECT_EQ(ReadText("v2.txt"), "version 2.0");
  EXPECT_EQ(ReadText("3dfx.txt"), "3dfx");
  EXPECT_FALSE(fs::exists(kSecondInstallationFile));
  EXPECT_FALSE(fs::exists(kObsoleteBatchFile));
  EXPECT_FALSE(fs::exists(kPayloadFile));
}

// Payloads signed before they were embedded run as the unsigned ones do.
TEST_F(PatchProgramUpdateTest, SignedProgramsApplyAsTheUnsignedOnes) {
  if (!ImageIsSignable()) GTEST_SKIP() << "only Windows programs are signed";
  const TestPayload base(PatchProgram("base\n", "adlib.mdi", "v2.txt", "version 2.0", false, true));
  const TestPayload variant(PatchProgram("3dfx\n", "_vx7700.exe", "3dfx.txt", "3dfx", false, true));
  Update(base, variant);
  EXPECT_EQ(messages_.texts(), (std::vector<std::string>{"update completed"}));
  EXPECT_EQ(ReadText("v2.txt"), "version 2.0");
  EXPECT_EQ(ReadText("3dfx.txt"), "3dfx");
  EXPECT_FALSE(fs::exists(kPayloadFile));
}

TEST_F(PatchProgramUpdateTest, AFailingProgramIsReportedAsAFailure) {
  struct Case {
    const char* what;
    bool base_fails, variant_fails;
    const char* console_shows;
  };
  const Case cases[] = {
      {"base cannot find its files", true, false, "couldn't find files to update\n"},
      {"variant writes a wrong file", false, true, "creating 3dfx.txt ... checksum failure on new.$$$\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeInstallation();
    const TestPayload base(PatchProgram("base\n", c.base_fails ? "adlibg.mdi" : "adlib.mdi", "v2.txt", "2.0"));
    const TestPayload variant(PatchProgram("3dfx\n", "adlib.mdi", "3dfx.txt", "3dfx", c.variant_fails));
    messages_.shown.clear();
    console_ = RecordingConsole();
    Update(base, variant);
    const std::string state = c.base_fails ? kNothingChangedMessage : kBaseInPlaceMessage;
    EXPECT_EQ(messages_.texts(), (std::vector<std::string>{kPayloadFailedMessage + ("; " + state)}));
    EXPECT_NE(Lines(console_.text).find(c.console_shows), std::string::npos) << console_.text;
    EXPECT_EQ(fs::exists(kSecondInstallationFile), c.base_fails) << "kept only when the base update failed";
    EXPECT_EQ(fs::exists(kObsoleteBatchFile), c.base_fails);
    EXPECT_EQ(console_.starts, c.base_fails ? 1 : 2);
    EXPECT_FALSE(fs::exists("3dfx.txt"));
    EXPECT_FALSE(fs::exists(kPayloadFile));
  }
}

// A base program damaged at its end or cut short in its download is
// refused by its applier before it changes anything; the update says so like
// any failed program, and a press with a sound program afterwards (a fresh
// download) completes.
TEST_F(PatchProgramUpdateTest, ADamagedOrCutShortProgramChangesNothingAndAPressAfterAFreshDownloadCompletes) {
  const std::vector<std::uint8_t> sound = PatchProgram("base\n", "adlib.mdi", "v2.txt", "version 2.0");
  const TestPayload variant(PatchProgram("3dfx\n", "_vx7700.exe", "3dfx.txt", "3dfx"));
  std::vector<std::uint8_t> flipped = sound;
  flipped[flipped.size() - 2] ^= 0x10;  // the trailer's data length
  const struct {
    const char* what;
    std::vector<std::uint8_t> program;
  } cases[] = {{"a bit of the trailer changed", flipped},
               {"cut short", std::vector<std::uint8_t>(sound.begin(), sound.end() - 56)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeInstallation();
    messages_.shown.clear();
    console_ = RecordingConsole();
    Update(TestPayload(c.program), variant);
    EXPECT_EQ(messages_.texts(), (std::vector<std::string>{kPayloadFailedMessage + std::string("; ") +
                                                           kNothingChangedMessage}));
    EXPECT_NE(Lines(console_.text).find("patch file damaged: it is cut short or its end is damaged"), std::string::npos)
        << console_.text;
    EXPECT_EQ(console_.text.find("patch successfully applied"), std::string::npos);
    EXPECT_TRUE(fs::exists(kSecondInstallationFile));
    EXPECT_TRUE(fs::exists(kObsoleteBatchFile));
    EXPECT_FALSE(fs::exists("v2.txt"));
    EXPECT_FALSE(fs::exists(kPayloadFile));

    messages_.shown.clear();
    Update(TestPayload(sound), variant);
    EXPECT_EQ(messages_.texts(), (std::vector<std::string>{kCompletedMessage}));
    EXPECT_EQ(ReadText("v2.txt"), "version 2.0");
    EXPECT_EQ(ReadText("3dfx.txt"), "3dfx");
  }
}

}  // namespace
}  // namespace velmora
