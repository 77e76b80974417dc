// Finding where a program's appended stream ends: the PE headers' certificate
// table entry, read from memory, and whole runs of signed programs on the
// in-memory platform.
#include "applier/certificate_table.h"

#include "applier/applier_test_fixture.h"

namespace velmora::applier {
namespace {

// The shape of a small PE image: its headers and one section of raw data
// from 0x200 to 0x400.
struct ImageShape {
  std::uint16_t magic = 0x20B;  // PE32+
  std::uint32_t directory_count = 16;
  // Offset and size both zero describe an unsigned image.
  std::uint32_t table_at = 0;
  std::uint32_t table_size = 0;
};

constexpr std::uint32_t kImageSize = 0x400;
constexpr std::uint32_t kPeAt = 0x80;

// Stores the low byte first, as the PE format does. The vector must already reach four bytes past
// the offset; nothing grows it.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Zeroes the header half and leaves 0xCC as section data. With the PE header at 0x80, the COFF
// header is at 0x84 and the optional header at 0x98. For PE32+ the directories then start at 0x108
// and the section table at 0x188; for PE32 they are at 0xF8 and 0x178.
std::vector<std::uint8_t> pe_image(const ImageShape& shape) {
  std::vector<std::uint8_t> b(kImageSize, 0xCC);
  std::fill(b.begin(), b.begin() + 0x200, 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3C, kPeAt);
  put32(b, kPeAt, 0x00004550);
  const std::size_t coff = kPeAt + 4, optional = coff + 20;
  const bool plus = shape.magic == 0x20B;
  // The fixed part plus 16 directory entries of 8 bytes: 112 + 128 or 96 + 128. The size stays the
  // same when a case lowers the directory count.
  const std::uint16_t optional_size = plus ? 240 : 224;
  put16(b, coff + 2, 1);  // one section
  put16(b, coff + 16, optional_size);
  put16(b, optional, shape.magic);
  const std::size_t directories = optional + (plus ? 112 : 96);
  put32(b, directories - 4, shape.directory_count);
  // The security directory is entry 4, so it starts 4 * 8 = 32 bytes in: offset first, then size.
  put32(b, directories + 32, shape.table_at);
  put32(b, directories + 36, shape.table_size);
  const std::size_t section = optional + optional_size;
  put32(b, section + 16, 0x200);  // raw size
  // The section ends at 0x200 + 0x200 = 0x400, the lowest offset at which a certificate table is
  // accepted.
  put32(b, section + 20, 0x200);  // raw data's offset
  return b;
}

TEST(AppendedEnd, FromThePeHeaders) {
  const std::uint64_t signed_size = 0x1000 + 0x300;  // a table of 0x300 bytes at 0x1000
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
    std::uint64_t file_size;
    std::uint64_t offset;  // expected when no fault
    std::string_view fault;
  };
  // Starts from a valid signed image that matches signed_size and lets a case alter it, so that
  // the alteration alone explains the result.
  const auto shaped = [](auto change) {
    ImageShape s{.table_at = 0x1000, .table_size = 0x300};
    change(s);
    return pe_image(s);
  };
  std::vector<std::uint8_t> no_pe_signature = pe_image({});
  no_pe_signature[kPeAt] = 'X';
  std::vector<std::uint8_t> pe_pointer_outside = pe_image({});
  // The pointer is far beyond the 0x400 bytes given, so the signature can't be read.
  put32(pe_pointer_outside, 0x3C, 0xFFFFFFF0);
  const std::vector<std::uint8_t> elf{0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  const std::vector<std::uint8_t> cut = shaped([](ImageShape&) {});

  // Sizes are chosen so that one test decides. The cut at 0x80 + 30 = 158 bytes keeps the magic at
  // 152 but loses the directory count at 260. The cut at 0x190 = 400 keeps the security entry, yet
  // the section's raw size at 408 is gone. The unaligned and overlapping tables both end exactly
  // at the file's end, so the size test can't be what refuses them. A directory count of 4 covers
  // entries 0 to 3 only, hence unsigned.
  const std::vector<Case> cases{
      {"not a PE image", elf, 5000, 5000, ""},
      {"empty file", {}, 0, 0, ""},
      {"MZ without a PE header", no_pe_signature, 5000, 5000, ""},
      {"PE header pointer outside the head", pe_pointer_outside, 5000, 5000, ""},
      {"unsigned", pe_image({}), 5000, 5000, ""},
      {"too few directories", shaped([](ImageShape& s) { s.directory_count = 4; }), signed_size, signed_size, ""},
      {"signed PE32+", shaped([](ImageShape&) {}), signed_size, 0x1000, ""},
      {"signed PE32", shaped([](ImageShape& s) { s.magic = 0x10B; }), signed_size, 0x1000, ""},
      {"table right after the sections", shaped([](ImageShape& s) { s.table_at = kImageSize; }),
       kImageSize + 0x300, kImageSize, ""},
      {"unknown optional header", shaped([](ImageShape& s) { s.magic = 0x107; }), signed_size, 0,
       "its optional header is of an unknown kind"},
      {"headers cut short", std::vector<std::uint8_t>(cut.begin(), cut.begin() + kPeAt + 30), signed_size, 0,
       "its optional header is cut short"},
      {"section table cut short", std::vector<std::uint8_t>(cut.begin(), cut.begin() + 0x190), signed_size, 0,
       "its section table is cut short"},
      {"offset without size", shaped([](ImageShape& s) { s.table_size = 0; }), 0x1000, 0,
       "its certificate table entry is damaged"},
      {"size without offset", shaped([](ImageShape& s) { s.table_at = 0; }), 0x300, 0,
       "its certificate table entry is damaged"},
      {"not aligned", shaped([](ImageShape& s) { s.table_at = 0x1001; }), 0x1001 + 0x300, 0,
       "its certificate table is not aligned to 8 bytes"},
      {"past the file's end", shaped([](ImageShape&) {}), signed_size - 8, 0,
       "its certificate table does not end at the end of the file"},
      {"short of the file's end", shaped([](ImageShape&) {}), signed_size + 8, 0,
       "its certificate table does not end at the end of the file"},
      {"size that wraps 32 bits", shaped([](ImageShape& s) { s.table_size = 0xFFFFF008; }), 0x1000, 0,
       "its certificate table does not end at the end of the file"},
      {"inside the sections", shaped([](ImageShape& s) { s.table_at = 0x200; }), 0x200 + 0x300, 0,
       "its certificate table overlaps the program's sections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppendedEnd end = appended_end(c.head, c.file_size);
    EXPECT_EQ(end.fault, c.fault);
    if (c.fault.empty()) {
      // The offset has a meaning only when there is no fault.
      EXPECT_EQ(end.offset, c.offset);
    }
  }
}

// The demo stream: creates new.txt holding "abc".
const std::vector<std::uint8_t> kDemoStream{
    0x64, 0x65, 0x6D, 0x6F, 0x0A, 0x00, 0x6E, 0x65, 0x77, 0x2E, 0x24, 0x24, 0x24, 0x00, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x03, 0x00, 0x00, 0x00, 0xD0, 0x98, 0x65, 0xCA, 0x6E, 0x65,
    0x77, 0x2E, 0x24, 0x24, 0x24, 0x00, 0x6E, 0x65, 0x77, 0x2E, 0x74, 0x78, 0x74, 0x00,  // data
    0x01, 0x02, 0x0C, 0x03, 0x06, 0x00,                                                  // commands
    0x06, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00};                                     // trailer

// Runs the whole applier on a signed program. The table's real size and the size its entry claims
// are separate, so a test can make them disagree.
class SignedProgramTest : public ApplierTest {
 protected:
  // A PE image, the demo stream padded in front to a multiple of 8 bytes as
  // mkpatch writes it, and a certificate table of `table_size` bytes that
  // the image's entry describes as `entry_size`.
  RunResult run_signed(std::uint32_t table_size, std::uint32_t entry_size) {
    // The image and the 60 stream bytes make 1084, which leaves 4 over a multiple of 8, so 4 bytes
    // of padding put the table at 1088. The outer remainder turns a padding of 8 into 0 when the
    // sum is already aligned.
    const std::size_t padding = (8 - (kImageSize + kDemoStream.size()) % 8) % 8;
    const std::uint32_t table_at = static_cast<std::uint32_t>(kImageSize + padding + kDemoStream.size());
    const std::vector<std::uint8_t> image = pe_image({.table_at = table_at, .table_size = entry_size});
    std::vector<std::uint8_t> rest(padding, 0);
    rest.insert(rest.end(), kDemoStream.begin(), kDemoStream.end());
    // Finding the stream's end takes only the table's position and size, so filler serves as its
    // content.
    rest.resize(rest.size() + table_size, 0x30);  // the signature's bytes
    // The image goes in separately, because run_bytes writes it in front of the rest in place of
    // its default.
    return run_bytes(rest, 1u << 30, std::string(image.begin(), image.end()));
  }
};

TEST_F(SignedProgramTest, StreamIsFoundInFrontOfTheTable) {
  const auto r = run_signed(0x2F8, 0x2F8);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("new.txt"), "abc");
}

TEST_F(SignedProgramTest, DamagedEntryIsRefusedAndNothingChanges) {
  write_file("keep.txt", "as it was");
  // The entry claims 8 bytes more than the file holds: 0x440 + 0x300 is 0x740, while the file ends
  // at 0x738.
  const auto r = run_signed(0x2F8, 0x300);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "patch file damaged: its certificate table does not end at the end of the file\n");
  EXPECT_FALSE(exists("new.txt"));
  // The temporary name is checked too, since the stream would create it before moving it to
  // new.txt.
  EXPECT_FALSE(exists("new.$$$"));
  EXPECT_EQ(read_file("keep.txt"), "as it was");
}

}  // namespace
}  // namespace velmora::applier
