// The applier's start, its access to the stream and the main loop.
#include "applier/tests/applier_test_fixture.h"
#include "applier/transaction.h"
#include "stream/format/test_images.h"

namespace velmora::applier {
namespace {

using stream::Command;

TEST_F(ApplierTest, EmptyStreamSucceeds) {
  stream::StreamWriter w;
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.err, "");
}

TEST_F(ApplierTest, DemoStreamCreatesItsFile) {
  // The stream starts where the image ends, as the image's headers give it.
  for (const auto& image : {in_memory_program({}), stream::testing::elf_image({.body = 10'000}),
                            stream::testing::pe_image()}) {
    const auto r = run_bytes(kDemoStream, 1u << 30, image);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "demo\ncompleted\n" + std::string(kSuccess));
    EXPECT_EQ(read_file("new.txt"), "abc");
    EXPECT_FALSE(exists("new.$$$"));
    platform_.remove_file("new.txt");
  }
}

// A data section that ends early: the data reader reads on into the command
// section (here the print takes the command bytes 01 00 as its text).
TEST_F(ApplierTest, DataReaderRunsOnIntoCommandSection) {
  stream::StreamWriter w;
  w.raw_command(Command::print);
  w.end();
  const auto r = run(w);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\x01" + std::string(kSuccess));
}

TEST_F(ApplierTest, UnusedDataIsAccepted) {
  stream::StreamWriter w;
  w.raw_bytes(bytes("left over"));
  w.end();
  EXPECT_EQ(run(w).status, 0);
}

// An operand reaching past the end of the file is a read error; trailers
// that don't put the stream where the image ends are a damaged file.
TEST_F(ApplierTest, ReadErrorsAtThePhysicalEndAndTrailersThatMissTheImage) {
  stream::StreamWriter past_end;
  past_end.opentarget("t.$$$", 65'794);
  past_end.raw_command(Command::insertlong);
  past_end.raw_word(0xFFFF);
  past_end.end();
  const std::string cut_or_damaged = "patch file damaged: it is cut short or its end is damaged";
  const struct {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::string err;  // empty: succeeds
  } cases[] = {
      {"an operand past the end", past_end.finish(), "read error on patch file"},
      {"shorter than a trailer", {0x01, 0x02}, cut_or_damaged + " (no trailer follows its program image)"},
      {"just `end`", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ""},
      {"command length into the image", {0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00},
       cut_or_damaged + " (its trailer's lengths reach into its program image)"},
      {"data length into the image", {0x00, 0x01, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF},
       cut_or_damaged + " (its trailer's lengths reach into its program image)"},
      {"both, summing past 32 bits", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       cut_or_damaged + " (its trailer's lengths reach into its program image)"},
      {"lengths short of the image", {0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       cut_or_damaged + " (its trailer's lengths leave bytes between its program image and its stream)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_bytes(c.stream);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
    EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
  }
}

TEST_F(ApplierTest, UnknownCodes) {
  for (int code : {0x20, 0x7F, 0xFF}) {
    stream::StreamWriter w;
    w.raw_command(static_cast<std::uint8_t>(code));
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "unknown patch command\n");
  }
}

TEST_F(ApplierTest, MissingProgramFile) {
  MemoryPlatform platform("no-such-program");
  EXPECT_EQ(run_applier(platform), 255);
  EXPECT_EQ(platform.err, "couldn't open no-such-program\n");
}

// Count forms as the applier reads them: inserts of each form make a file of
// exactly the count's size.
TEST_F(ApplierTest, CountEncodings) {
  struct Case {
    Command code;
    std::vector<std::uint8_t> operand;
    std::uint32_t count;
  };
  const Case cases[] = {
      {Command::insert1, {}, 1},          {Command::insert2, {}, 2},
      {Command::insertshort, {0x00}, 3},  {Command::insertshort, {0xFF}, 258},
      {Command::insertlong, {0x00, 0x00}, 259}, {Command::insertlong, {0x01, 0x02}, 517},
      {Command::insertlong, {0xFF, 0xFF}, 65'794},
  };
  for (const auto& c : cases) {
    stream::StreamWriter w;
    const std::vector<std::uint8_t> content(c.count, 'q');
    w.opentarget("t.$$$", c.count);
    w.raw_command(c.code);
    w.raw_bytes(c.operand);
    w.raw_bytes(content);
    w.closetarget(c.count, crc32(content));
    w.end();
    const auto r = run(w);
    EXPECT_EQ(r.status, 0) << c.count << r.err;
    EXPECT_EQ(read_file("t.$$$").size(), c.count);
  }
}

// The applier image stops a run where its error is met, without unwinding,
// so the discard comes while the target is still open: the target is closed
// and removed all the same, also where the system refuses to remove an open
// file.
using StoppedRunOnHostTest = ScratchDirectoryTest;
TEST_F(StoppedRunOnHostTest, DiscardClosesAndRemovesATargetStillOpen) {
  auto host = make_host_platform();
  Console console(*host);
  Transaction transaction(*host, console);
  auto target = transaction.create_target("new.$$$");
  ASSERT_FALSE(target->write("abc", 3));
  transaction.discard();
  EXPECT_FALSE(std::filesystem::exists("new.$$$"));
  EXPECT_TRUE(target->write("d", 1)) << "a discarded target must take no more bytes";
}

}  // namespace
}  // namespace velmora::applier
