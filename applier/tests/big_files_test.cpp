// Files and programs past 4 GiB, and a large file's progress on a console:
// a compact stream's long form (its data length behind the mark), a
// program of many GiB made up as it is read, journals of such programs,
// the staged bytes' sum, and the percentage a console shows in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "applier/journal.h"
#include "applier/target.h"
#include "applier/tests/applier_test_fixture.h"
#include "common/text_format.h"
#include "stream/format/compact_format.h"
#include "stream/format/test_images.h"

namespace velmora::applier {
namespace {

// `stream` (a compact one, as finish_compact writes it) in the long form:
// the mark followed by the data length, and the trailer that sends the
// reader there.
std::vector<std::uint8_t> in_long_form(std::vector<std::uint8_t> stream) {
  const std::uint64_t data_length = stream.size() - 1 - stream::kTrailerSize;
  // The mark stays, the trailer goes (erased, not resized: GCC's -O1 takes
  // a resize here for one that could wrap).
  stream.erase(stream.end() - static_cast<std::ptrdiff_t>(stream::kTrailerSize), stream.end());
  for (int k = 0; k < 8; ++k) stream.push_back(static_cast<std::uint8_t>(data_length >> (8 * k)));
  const auto trailer = stream::trailer_bytes({stream::kLongCommandSectionSize, stream::kLongDataLength});
  stream.insert(stream.end(), trailer.begin(), trailer.end());
  return stream;
}

// An update of a.dat to `new_content` (from `old_content`), in revision 2.
std::vector<std::uint8_t> update(const std::vector<std::uint8_t>& old_content,
                                 const std::vector<std::uint8_t>& new_content) {
  stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
  w.opensource("a.dat");
  w.opentarget("a.$$$", new_content.size());
  w.copy(old_content.size() / 2);
  w.insert(std::span(new_content).subspan(old_content.size() / 2));
  w.closetarget(new_content.size(), crc32(new_content));
  w.closesource();
  w.movefile("a.$$$", "a.dat");
  w.end();
  return w.finish_compact();
}

using BigFilesTest = ApplierTest;

TEST_F(BigFilesTest, AStreamInTheLongFormAppliesAsItsShortTwin) {
  const auto old_content = random_bytes(3000, 1);
  auto new_content = old_content;
  new_content.resize(5000, 'n');
  const auto stream = update(old_content, new_content);
  for (const bool long_form : {false, true}) {
    SCOPED_TRACE(long_form ? "long" : "short");
    platform_.add_file("a.dat", old_content);
    const auto r = run_bytes(long_form ? in_long_form(stream) : stream);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "patching a.dat ... completed\n" + std::string(kSuccess));
    ASSERT_NE(platform_.file("a.dat"), nullptr);
    EXPECT_EQ(*platform_.file("a.dat"), new_content);
  }
}

// The patch program as a reader that makes its bytes up as they are read.
class SparseInput final : public InputFile {
 public:
  explicit SparseInput(const stream::testing::SparseBytes& bytes) : bytes_(bytes) {}
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (offset >= bytes_.size) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_.size - offset));
    bytes_.read(offset, std::span(static_cast<std::uint8_t*>(buffer), size));
    return static_cast<std::int64_t>(size);
  }
  std::uint64_t size() const override { return bytes_.size; }

 private:
  const stream::testing::SparseBytes& bytes_;
};

// The stored section header of `plain`.
void put_stored(std::vector<std::uint8_t>& out, std::uint64_t size, std::uint32_t crc) {
  stream::put_section_header({.plain_size = size, .coded_size = size, .crc = crc, .method = stream::Method::stored}, out,
                             stream::kCompactVersion2);
}

// A program of more than 4 GiB: its stream prints a line, and its literals
// section is 4 GiB of zeros that no command reads. The run finds the stream
// behind the image by the length behind the mark, reads its commands and
// stops at the literals left unread, having written nothing. (Lengths that
// don't put the stream there: LocateStream's tests.)
TEST_F(BigFilesTest, AProgramPast4GiBIsLocatedAndReadToItsEnd) {
  const std::vector<std::uint8_t> codes{0x01, 0x00};            // print, end
  const std::vector<std::uint8_t> operands{3, 'h', 'i', '\n'};  // the text
  const std::uint64_t literals = std::uint64_t{1} << 32;
  std::vector<std::uint8_t> head = in_memory_program({});
  const std::size_t image_size = head.size();
  head.push_back(stream::kCompactVersion2);
  put_stored(head, codes.size(), crc32(codes));
  put_stored(head, operands.size(), crc32(operands));
  put_stored(head, 0, 0);
  put_stored(head, literals, 0);
  head.insert(head.end(), codes.begin(), codes.end());
  head.insert(head.end(), operands.begin(), operands.end());
  const auto program = stream::testing::long_form_program(head, image_size, head.size() - image_size + literals);
  FaultyPlatform big;
  big.add_file_reader("patch.exe", [&program] { return std::make_unique<SparseInput>(program); });
  EXPECT_EQ(run_applier(big), 255);
  EXPECT_EQ(big.err, "patch file damaged: literals section holds bytes its commands never read\n");
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.created(), 0u);
}

// A journal names the program whose run wrote it by its identity: a program
// of any size must read back, and a journal of the 32-bit era still reads.
TEST(JournalSizes, ProgramsOfAnySizeRoundTrip) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{UINT32_MAX}, std::uint64_t{1} << 32,
                                   (std::uint64_t{5} << 30) + 7, std::uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(size);
    const Journal journal{{.size = size, .checksum = 0xDEADBEEF}, {{"_new0.$$$", "a.dat", "_old0.$$$"}}};
    EXPECT_EQ(decode_journal(encode_journal(journal)), journal);
  }
  // Written whole, with its checksum line, as a run writes it.
  const auto sealed = [](std::string body) {
    const std::uint32_t crc = crc32(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return body + "end " + hex_digits(crc, 8) + "\n";
  };
  const auto old = decode_journal(sealed("velmora patch journal 1\nprogram 2569210 0A1B2C3D\nmove 1:x 1:y 1:z\n"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->program, (FileIdentity{.size = 2'569'210, .checksum = 0x0A1B2C3D}));
  // Past 64 bits, or a checksum past 32, is no journal of this applier's.
  EXPECT_FALSE(decode_journal(sealed("velmora patch journal 1\nprogram 18446744073709551616 0A1B2C3D\n")));
  EXPECT_FALSE(decode_journal(sealed("velmora patch journal 1\nprogram 5 10A1B2C3D\n")));
}

// Every target stands on the disk before the commit: their sizes add up, and
// a sum past 64 bits must not wrap into a figure the drive seems to have.
TEST_F(BigFilesTest, TheStagedBytesNeverWrapPast64Bits) {
  stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
  for (const std::uint64_t size : {stream::kMaxNumber64, stream::kMaxNumber64, std::uint64_t{3}}) {
    w.opentarget("t.$$$", size);
    w.closetarget(size, 0);
  }
  w.end();
  const auto r = run_bytes(w.finish_compact(), std::uint64_t{1} << 40);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "not enough free disk space to apply patch\nrequires " + decimal(UINT64_MAX) + " found " +
                       decimal(std::uint64_t{1} << 40) + "\n\n");
  EXPECT_EQ(r.created, 0u);
}

// A file of kProgressFrom bytes or more shows its percentage on a console,
// rewritten in place, and its line ends as it does elsewhere; a pipe gets
// exactly what it always got.
class ProgressTest : public ApplierTest {
 protected:
  // Rebuilds a.dat as a file of `size` bytes.
  RunResult apply(std::size_t size, bool console) {
    const auto old_content = random_bytes(size - 1, 2);
    auto new_content = old_content;
    new_content.push_back(0x2B);
    platform_.add_file("a.dat", old_content);
    platform_.set_console(console);
    return run_bytes(update(old_content, new_content));
  }
  static constexpr std::string_view kLine = "patching a.dat ... ";
};

// What a console shows for `out`: each character written over the one under
// the cursor, a backspace one place back, a line feed a new line; blanks at
// a line's end show as nothing.
std::string screen(std::string_view out) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : out) {
    std::string& line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      if (column < line.size()) line[column] = c;
      else line.push_back(c);
      ++column;
    }
  }
  std::string shown;  // a line's trailing blanks show as nothing
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) shown += '\n';
    shown.append(lines[k], 0, lines[k].find_last_not_of(' ') + 1);
  }
  return shown;
}

// The percentages written, in order.
std::vector<int> percentages(const std::string& out) {
  std::vector<int> shown;
  for (std::size_t at = out.find('%'); at != std::string::npos; at = out.find('%', at + 1)) {
    std::size_t first = at;
    while (first > 0 && std::isdigit(static_cast<unsigned char>(out[first - 1]))) --first;
    if (first < at) shown.push_back(std::stoi(out.substr(first, at - first)));
  }
  return shown;
}

TEST_F(ProgressTest, APipeGetsTheTextItAlwaysGot) {
  const auto r = apply(kProgressFrom, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kLine) + "completed\n" + std::string(kSuccess));
}

TEST_F(ProgressTest, AConsoleShowsRisingPercentagesInPlaceThenTheSameLastLine) {
  const auto r = apply(kProgressFrom, true);
  EXPECT_EQ(r.status, 0) << r.err;
  // The screen ends as it would without the percentages.
  EXPECT_EQ(screen(r.out), std::string(kLine) + "completed\n" + std::string(kSuccess));
  EXPECT_NE(r.out, std::string(kLine) + "completed\n" + std::string(kSuccess));
  const std::vector<int> shown = percentages(r.out);
  ASSERT_GE(shown.size(), 50u);  // every step of ~1%, none per write
  EXPECT_LE(shown.size(), 101u);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
  EXPECT_EQ(shown.back(), 100);
}

TEST_F(ProgressTest, ASmallFileShowsNoPercentageEvenOnAConsole) {
  const auto r = apply(kProgressFrom - 1, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kLine) + "completed\n" + std::string(kSuccess));
}

// A run that stops inside a file leaves its line without the percentage,
// ready for the error, as it would be without one.
TEST_F(ProgressTest, AnErrorTakesThePercentagesPlace) {
  const auto old_content = random_bytes(kProgressFrom, 3);
  platform_.add_file("a.dat", old_content);
  platform_.set_console(true);
  stream::StreamWriter w(stream::StreamWriter::Encoding::compact2);
  w.opensource("a.dat");
  w.opentarget("a.$$$", old_content.size());
  w.copy(old_content.size());
  w.closetarget(old_content.size(), crc32(old_content) ^ 1);
  w.closesource();
  w.movefile("a.$$$", "a.dat");
  w.end();
  const auto r = run_bytes(w.finish_compact());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "checksum failure on a.$$$\n");
  EXPECT_EQ(screen(r.out), "patching a.dat ...") << r.out.substr(r.out.size() - 40);
  EXPECT_EQ(percentages(r.out).back(), 100);
  EXPECT_EQ(*platform_.file("a.dat"), old_content);
}

}  // namespace
}  // namespace velmora::applier
