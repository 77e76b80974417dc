// Where a patch program's image ends (ELF and PE headers), where its
// appended bytes end (a signed program's certificate table) and where the
// trailer puts its stream.
#include "stream/format/program_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stream/format/test_images.h"

namespace velmora::stream {
namespace {

using testing::ElfShape;
using testing::PeShape;
using testing::put16;
using testing::put32;
using testing::put64;

// Edits its own copy of `b`, so cases that start from one shared image don't see each other's
// changes.
std::vector<std::uint8_t> changed(std::vector<std::uint8_t> b, const std::function<void(std::vector<std::uint8_t>&)>& f) {
  f(b);
  return b;
}

// Meant for a `size` below b.size(): a larger one would grow the file with zeros instead of
// cutting it.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, std::size_t size) {
  b.resize(size);
  return b;
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The end is the maximum over the header, both header tables and the ranges they describe, so each
// case moves one of these, cuts the file before it or makes its arithmetic fail.
TEST(ProgramLayout, ElfImageEndsAtItsFurthestPart) {
  const ElfShape shape;
  const auto elf = testing::elf_image(shape);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t image_end;  // when no fault
    LayoutFault fault;
  };
  // The offsets written here are field positions in the ELF64 structures: 0x28 and 0x3A are the
  // file header's section table offset and entry size, 0x18 and 0x20 a section header's offset and
  // size, and 0x20 in the program header at 64 its size in the file. The added 64 skips the first
  // section header. A section of offset 1 or more and size 2^64 - 1 wraps, which is malformed,
  // while one that merely passes the file's end is cut short. The empty file still gets through
  // the first read, since zero bytes are asked of it, and then matches neither kind.
  const std::vector<Case> cases{
      {"header only", testing::header_only_elf_image(), 64, LayoutFault::none},
      {"section headers last", elf, shape.size(), LayoutFault::none},
      {"bytes appended", joined(elf, std::vector<std::uint8_t>(100, 7)), shape.size(), LayoutFault::none},
      {"a section past the table", changed(elf, [&](auto& b) { put64(b, shape.section_headers_at() + 64 + 0x18, shape.size() - 10); }),
       0, LayoutFault::image_cut_short},
      {"a segment furthest",
       changed(joined(elf, std::vector<std::uint8_t>(50, 0)), [&](auto& b) { put64(b, 64 + 0x20, shape.size() + 50); }),
       shape.size() + 50, LayoutFault::none},
      {"cut inside the section headers", cut(elf, shape.size() - 1), 0, LayoutFault::image_cut_short},
      {"cut inside the header", cut(elf, 40), 0, LayoutFault::image_cut_short},
      {"32-bit", changed(elf, [](auto& b) { b[4] = 1; }), 0, LayoutFault::unknown_image},
      {"big-endian", changed(elf, [](auto& b) { b[5] = 2; }), 0, LayoutFault::unknown_image},
      {"section header entries too small", changed(elf, [](auto& b) { put16(b, 0x3A, 16); }), 0,
       LayoutFault::malformed_image},
      {"a section's end past 64 bits",
       changed(elf, [&](auto& b) { put64(b, shape.section_headers_at() + 64 + 0x20, ~std::uint64_t{0}); }), 0,
       LayoutFault::malformed_image},
      {"section headers past 64 bits", changed(elf, [](auto& b) { put64(b, 0x28, ~std::uint64_t{0} - 8); }), 0,
       LayoutFault::malformed_image},
      {"neither ELF nor PE", std::vector<std::uint8_t>(200, 'Z'), 0, LayoutFault::unknown_image},
      {"empty", {}, 0, LayoutFault::unknown_image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ProgramSpan keeps only a view, so the vector in `c` has to outlive it.
    ProgramSpan file(c.file);
    const ProgramLayout layout = program_layout(file, ImageKinds::both);
    EXPECT_EQ(layout.fault, c.fault);
    // A refused layout may hold half-computed offsets, so they are compared only where the case is
    // accepted.
    if (c.fault == LayoutFault::none) {
      EXPECT_EQ(layout.image_end, c.image_end);
      // An ELF program has no certificate table, so its appended bytes run to the file's end even
      // when nothing was appended.
      EXPECT_EQ(layout.appended_end, c.file.size());
      EXPECT_FALSE(layout.pe);
    }
  }
}

TEST(ProgramLayout, PeImageAndItsCertificateTable) {
  // The table must end exactly at the file's end, so 0x1300 is the one file size that fits this
  // entry.
  const std::uint64_t signed_size = 0x1000 + 0x300;  // a table of 0x300 bytes at 0x1000
  // Fills with 0x30 rather than zero, so the added bytes can't pass for empty fields or padding.
  // It also shortens a file longer than `size`.
  const auto sized = [](std::vector<std::uint8_t> b, std::size_t size) {
    b.resize(size, 0x30);
    return b;
  };
  // `change` runs on the shape before the image is built, so a case can alter the entry, the magic
  // or the directory count and leave the rest consistent. `size` is given apart from the entry
  // because the two have to agree for a signed file and disagree for some refused ones.
  const auto signed_pe = [&](auto change, std::size_t size) {
    PeShape s{.table_at = 0x1000, .table_size = 0x300};
    change(s);
    return sized(testing::pe_image(s), size);
  };
  const auto same = [](PeShape&) {};
  // With no certificate entry the appended bytes end at the file's end, here 5000.
  const auto unsigned_pe = sized(testing::pe_image(), 5000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t appended_end;  // when no fault
    LayoutFault fault;
  };
  // The certificate checks run in a fixed order: entry complete, aligned, at the file's end,
  // behind the image. A case for a later check must pass the earlier ones, which is why the
  // misaligned table gets a file of 0x1001 + 0x300 bytes and the one inside the sections a file of
  // 0x200 + 0x300. The security entry has index 4, so a count of 4 directories leaves it out and
  // the table counts as appended bytes. For the size 0xFFFFF008 the sum with 0x1000 is
  // 0x100000008, which 32-bit arithmetic would have reduced to 8.
  const std::vector<Case> cases{
      {"unsigned", unsigned_pe, 5000, LayoutFault::none},
      {"too few directories", signed_pe([](PeShape& s) { s.directory_count = 4; }, signed_size), signed_size,
       LayoutFault::none},
      {"signed PE32+", signed_pe(same, signed_size), 0x1000, LayoutFault::none},
      {"signed PE32", signed_pe([](PeShape& s) { s.magic = 0x10B; }, signed_size), 0x1000, LayoutFault::none},
      {"table right after the sections", signed_pe([](PeShape& s) { s.table_at = PeShape::kSize; }, PeShape::kSize + 0x300),
       PeShape::kSize, LayoutFault::none},
      {"a symbol table after the sections",
       changed(sized(testing::pe_image(), 0x400 + 2 * 18 + 8), [](auto& b) {
         // Two symbols of 18 bytes from 0x400 put the string table at 0x424, and its size of 8,
         // which includes the size field itself, puts the image's end at 0x42C. The file is
         // exactly that long, so an end computed one byte further would be refused as cut short.
         put32(b, PeShape::kPeAt + 4 + 8, 0x400);   // PointerToSymbolTable
         put32(b, PeShape::kPeAt + 4 + 12, 2);      // NumberOfSymbols
         put32(b, 0x400 + 2 * 18, 8);               // the string table's size
       }),
       0x400 + 2 * 18 + 8, LayoutFault::none},
      {"MZ without a PE header", changed(unsigned_pe, [](auto& b) { b[PeShape::kPeAt] = 'X'; }), 0,
       LayoutFault::unknown_image},
      {"PE header pointer outside the head", changed(unsigned_pe, [](auto& b) { put32(b, 0x3C, 0xFFFFFFF0); }), 0,
       LayoutFault::pe_header_cut_short},
      {"unknown optional header", signed_pe([](PeShape& s) { s.magic = 0x107; }, signed_size), 0,
       LayoutFault::unknown_optional_header},
      {"cut inside the optional header", cut(testing::pe_image(), PeShape::kPeAt + 30), 0,
       LayoutFault::optional_header_cut_short},
      {"cut inside the section table", cut(testing::pe_image(), 0x190), 0, LayoutFault::section_table_cut_short},
      {"cut inside the section", cut(testing::pe_image(), 0x300), 0, LayoutFault::image_cut_short},
      {"offset without size", signed_pe([](PeShape& s) { s.table_size = 0; }, 0x1000), 0,
       LayoutFault::certificate_entry_damaged},
      {"size without offset", signed_pe([](PeShape& s) { s.table_at = 0; }, 0x1300), 0,
       LayoutFault::certificate_entry_damaged},
      {"not aligned", signed_pe([](PeShape& s) { s.table_at = 0x1001; }, 0x1001 + 0x300), 0,
       LayoutFault::certificate_not_aligned},
      {"cut inside the table", signed_pe(same, signed_size - 8), 0, LayoutFault::certificate_not_at_end},
      {"bytes after the table", signed_pe(same, signed_size + 8), 0, LayoutFault::certificate_not_at_end},
      {"size that wraps 32 bits", signed_pe([](PeShape& s) { s.table_size = 0xFFFFF008; }, 0x1000), 0,
       LayoutFault::certificate_not_at_end},
      {"inside the sections", signed_pe([](PeShape& s) { s.table_at = 0x200; }, 0x200 + 0x300), 0,
       LayoutFault::certificate_overlaps_image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSpan file(c.file);
    const ProgramLayout layout = program_layout(file, ImageKinds::both);
    EXPECT_EQ(layout.fault, c.fault);
    if (c.fault == LayoutFault::none) {
      EXPECT_TRUE(layout.pe);
      EXPECT_EQ(layout.appended_end, c.appended_end);
      // The expected end is chosen by the case's name: renaming the symbol table case, or starting
      // another accepted one with "a symbol", changes what is expected here. The other accepted
      // cases end with their section data.
      EXPECT_EQ(layout.image_end, std::string(c.name).starts_with("a symbol") ? 0x400 + 2 * 18 + 8 : PeShape::kSize);
    }
  }
}

// The applier image reads only its own system's kind of image.
TEST(ProgramLayout, AReaderOfOneKindRefusesTheOther) {
  // Both images are sound, so a refusal can come only from `kinds`. A kind not asked for is never
  // tried, and the fault keeps its starting value, unknown_image. The last two expectations need a
  // build that reads both kinds, because program_layout masks `kinds` with what was built in.
  const auto elf = testing::elf_image(), pe = testing::pe_image();
  ProgramSpan elf_file(elf), pe_file(pe);
  EXPECT_EQ(program_layout(elf_file, ImageKinds::pe).fault, LayoutFault::unknown_image);
  EXPECT_EQ(program_layout(pe_file, ImageKinds::elf).fault, LayoutFault::unknown_image);
  EXPECT_EQ(program_layout(elf_file, ImageKinds::elf).fault, LayoutFault::none);
  EXPECT_EQ(program_layout(pe_file, ImageKinds::pe).fault, LayoutFault::none);
}

// A stream of `data` and `commands` bytes behind `image` and `padding` zero
// bytes, with the trailer that describes it.
std::vector<std::uint8_t> program(std::vector<std::uint8_t> image, std::size_t padding, std::size_t data,
                                  std::size_t commands) {
  // The order of these steps is the file's layout. The fillers 'd' and 'c' are not zero, so stream
  // bytes taken for padding would fail the zero check.
  image.resize(image.size() + padding, 0);
  image.resize(image.size() + data, 'd');
  image.resize(image.size() + commands, 'c');
  // The command length comes first in the trailer, 8 bytes before the end, and the data length
  // follows, 4 bytes before it. Both are 32-bit, so this helper can't describe a longer section.
  const auto trailer = trailer_bytes({static_cast<std::uint32_t>(commands), static_cast<std::uint32_t>(data)});
  image.insert(image.end(), trailer.begin(), trailer.end());
  return image;
}

TEST(LocateStream, TheStreamStartsWhereTheImageEnds) {
  const auto elf = testing::elf_image(), pe = testing::pe_image();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t data_at;  // when no fault
    LayoutFault fault;
  };
  // With 10 data and 3 command bytes, 21 bytes follow the image, and the commands and trailer take
  // 11 of them. A data length of 11 exceeds the 10 left and reaches into the image; a command
  // length of 2 leaves 11 for 10 data bytes, a gap of 1 that ELF doesn't allow. Cutting one byte
  // shifts the trailer's window onto the last 'c', so the command length reads as 0x363, far more
  // than the 20 bytes there.
  const std::vector<Case> cases{
      {"ELF", program(elf, 0, 10, 3), elf.size(), LayoutFault::none},
      {"PE", program(pe, 0, 10, 3), pe.size(), LayoutFault::none},
      {"PE behind 7 zero bytes", program(pe, 7, 10, 3), pe.size() + 7, LayoutFault::none},
      {"PE behind 8 zero bytes", program(pe, 8, 10, 3), 0, LayoutFault::stream_leaves_gap},
      {"PE behind a byte not zero", changed(program(pe, 3, 10, 3), [&](auto& b) { b[pe.size() + 1] = 1; }), 0,
       LayoutFault::stream_leaves_gap},
      {"ELF behind a zero byte", program(elf, 1, 10, 3), 0, LayoutFault::stream_leaves_gap},
      {"data length one more", changed(program(elf, 0, 10, 3), [](auto& b) { b[b.size() - 4] = 11; }), 0,
       LayoutFault::stream_reaches_image},
      {"command length one less", changed(program(elf, 0, 10, 3), [](auto& b) { b[b.size() - 8] = 2; }), 0,
       LayoutFault::stream_leaves_gap},
      {"lengths past 32 bits", changed(program(elf, 0, 10, 3), [](auto& b) { std::fill(b.end() - 8, b.end(), 0xFF); }),
       0, LayoutFault::stream_reaches_image},
      {"cut short by a byte", cut(program(elf, 0, 10, 3), elf.size() + 20), 0, LayoutFault::stream_reaches_image},
      {"nothing behind the image", elf, 0, LayoutFault::no_stream},
      {"an empty trailer", program(pe, 0, 0, 0), pe.size(), LayoutFault::none},
      {"fewer bytes than a trailer", joined(elf, {0, 0, 0}), 0, LayoutFault::no_room_for_trailer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSpan file(c.file);
    const StreamPlace place = locate_stream(file, ImageKinds::both);
    EXPECT_EQ(place.fault, c.fault);
    if (c.fault == LayoutFault::none) {
      EXPECT_EQ(place.data_at, c.data_at);
      // The sections touch, so the commands' position follows from the data's position and length.
      EXPECT_EQ(place.commands_at, c.data_at + place.data_length);
      EXPECT_FALSE(place.long_form);
      EXPECT_EQ(place.end, c.file.size());
    }
  }
}

// A compact stream's data section of 4 GiB or more: its length stands behind
// the mark in the command section, and must put the stream right behind
// the image as the trailer's would. The programs are made up as they are
// read, never held.
class SparseProgram final : public ProgramBytes {
 public:
  explicit SparseProgram(testing::SparseBytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size; }
  // The largest single read is a PE file's first 4096 bytes, which runs past these small images
  // into the made-up data, so `bytes_` has to answer reads that cross from one to the other.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override { return bytes_.read(offset, out); }

 private:
  testing::SparseBytes bytes_;
};

TEST(LocateStream, ALongDataSectionIsPlacedByTheLengthBehindTheMark) {
  const auto elf = testing::elf_image(), pe = testing::pe_image();
  // The low 32 bits of this length are 1 GiB + 3, so a length narrowed on its way would put the
  // stream elsewhere and fail. The shift is done in 64 bits because 5 << 30 doesn't fit an int.
  const std::uint64_t big = (std::uint64_t{5} << 30) + 3;  // 5 GiB and 3 bytes
  // The zeros go into the head but aren't part of the image its headers describe, so locate_stream
  // sees them as the gap.
  const auto padded_pe = [&](std::size_t zeros) {
    auto head = pe;
    head.resize(pe.size() + zeros, 0);
    return head;
  };
  // The tail starts with the command section, so its first byte belongs to the mark. Without the
  // mark long_data_length gives nothing, and the trailer's own data length stands.
  const auto no_mark = [](testing::SparseBytes b) {
    b.tail[0] = 'c';
    return b;
  };
  struct Case {
    const char* name;
    testing::SparseBytes file;
    std::uint64_t data_at;  // when no fault
    std::uint64_t data_length;
    bool long_form;
    LayoutFault fault;
  };
  // The fourth argument, where given, is the length written into the command section in place of
  // the true one. The length of 2^64 - 1 is refused because it is compared with the room left, not
  // added to an offset, where it could wrap. In the last case 12 bytes follow the image but 9
  // command bytes and the trailer need 17, so the command section isn't read for a length at all.
  const std::vector<Case> cases{
      {"ELF", testing::long_form_program(elf, elf.size(), big), elf.size(), big, true, LayoutFault::none},
      {"just 4 GiB", testing::long_form_program(elf, elf.size(), std::uint64_t{1} << 32), elf.size(),
       std::uint64_t{1} << 32, true, LayoutFault::none},
      {"PE behind 5 zero bytes", testing::long_form_program(padded_pe(5), pe.size() + 5, big), pe.size() + 5, big,
       true, LayoutFault::none},
      {"a short section in the long form", testing::long_form_program(elf, elf.size(), 20), elf.size(), 20, true,
       LayoutFault::none},
      {"the lengths without the mark: another form's",
       no_mark(testing::long_form_program(elf, elf.size(), kLongDataLength)), elf.size(), kLongDataLength, false,
       LayoutFault::none},
      {"length one more", testing::long_form_program(elf, elf.size(), big, big + 1), 0, 0, true,
       LayoutFault::stream_reaches_image},
      {"length one less", testing::long_form_program(elf, elf.size(), big, big - 1), 0, 0, true,
       LayoutFault::stream_leaves_gap},
      {"length of 64 bits", testing::long_form_program(elf, elf.size(), big, ~std::uint64_t{0}), 0, 0, true,
       LayoutFault::stream_reaches_image},
      {"ELF behind a zero byte", testing::long_form_program(joined(elf, {0}), elf.size() + 1, big), 0, 0, true,
       LayoutFault::stream_leaves_gap},
      {"the command section cut into", testing::SparseBytes{elf, elf.size() + 12, {9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
       0, 0, false, LayoutFault::stream_reaches_image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseProgram file(c.file);
    const StreamPlace place = locate_stream(file, ImageKinds::both);
    EXPECT_EQ(place.fault, c.fault);
    // On a mismatch this prints the two messages in words, which tell more than the enum's values.
    EXPECT_EQ(fault_message(place.fault), fault_message(c.fault));
    if (c.fault == LayoutFault::none) {
      // `long_form` is compared for accepted cases only; it can already be set when a later check
      // refuses the stream.
      EXPECT_EQ(place.long_form, c.long_form);
      EXPECT_EQ(place.data_at, c.data_at);
      EXPECT_EQ(place.data_length, c.data_length);
      EXPECT_EQ(place.commands_at, c.data_at + c.data_length);
      EXPECT_EQ(place.end, c.file.size);
    }
  }
}

}  // namespace
}  // namespace velmora::stream
