/*
 * Finds where a program's own image ends and where the patch stream appended to it lies.
 * program_layout tells ELF from PE by the first bytes, then takes the furthest file offset its
 * headers claim as the image's end; a PE file's certificate table, if it has one, bounds the
 * appended bytes from behind. locate_stream works back from that bound: it reads the trailer, and
 * the lengths there must account for the room behind the image. Checks return a LayoutFault and
 * the first one ends the search, so a place's offsets count only when its fault is none.
 */
#include "stream/program_layout.h"

#include <algorithm>
#include <array>

namespace velmora::stream {
namespace {

// ---- Reading numbers --------------------------------------------------------------

std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // Starts at the highest byte and shifts down to the lowest: 2C 01 gives 0x01, then 0x012C, which
  // is 300. The range is not checked here, so callers must have `at` + `width` inside `bytes`,
  // with a width of at most 8.
  for (std::size_t k = width; k-- > 0;) value = value << 8 | bytes[at + k];
  return value;
}

// a + b, or false when the sum passes 64 bits.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: 2^64 - 1 plus 2
  // gives 1. `sum` is written in either case, so callers have to test the result before they use
  // it.
  return sum >= a;
}

// Reads `out` at `at` of `file`: image_cut_short when the file ends before
// them, read_failed when the read fails.
LayoutFault read_image(ProgramBytes& file, std::uint64_t at, std::span<std::uint8_t> out) {
  std::uint64_t end = 0;
  // An end past 64 bits lies past any file too, hence the same fault. With the range checked
  // first, a read that fails below is an error of reading and not a short file.
  if (!add(at, out.size(), end) || end > file.size()) return LayoutFault::image_cut_short;
  return file.read(at, out) ? LayoutFault::none : LayoutFault::read_failed;
}

// ---- ELF ------------------------------------------------------------------------------

constexpr std::size_t kElfHeaderSize = 64;
// This size and the next are the least an entry may have. Larger entries are accepted and stepped
// over by the size the header states.
constexpr std::size_t kElfProgramHeaderSize = 56;
constexpr std::size_t kElfSectionHeaderSize = 64;
constexpr std::uint32_t kElfNoBits = 8;  // SHT_NOBITS: a section with no bytes in the file
// Bounds the loops over the headers, and with them the number of reads a damaged count can cause.
constexpr std::uint64_t kElfMostHeaders = 0xFFFF;

// Asks for six bytes though it compares four: the class and byte order at 4 and 5 belong to the
// identification and are judged in elf_image_end.
bool is_elf(std::span<const std::uint8_t> head) {
  return head.size() >= 6 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// The end of a table of `count` entries of `entry_size` bytes at `at`.
LayoutFault table_end(std::uint64_t at, std::uint64_t count, std::uint64_t entry_size, std::uint64_t min_entry,
                      std::uint64_t& end) {
  // An empty table ends at 0, so the callers' std::max leaves the image's end alone, whatever
  // offset the header gives for it.
  end = 0;
  if (count == 0) return LayoutFault::none;
  if (entry_size < min_entry || count > kElfMostHeaders) return LayoutFault::malformed_image;
  // The product cannot overflow: the count is at most 0xFFFF and the entry size comes from a
  // 16-bit field. Only the sum with `at` needs the check.
  return add(at, count * entry_size, end) ? LayoutFault::none : LayoutFault::malformed_image;
}

// The end of an ELF image (64-bit, little-endian: the images mkpatch uses):
// its header, its program headers' file ranges, its section headers and its
// sections, whichever reaches furthest.
LayoutFault elf_image_end(ProgramBytes& file, std::uint64_t& image_end) {
  std::array<std::uint8_t, kElfHeaderSize> h{};
  if (const auto f = read_image(file, 0, h); f != LayoutFault::none) return f;
  // Comes before the other fields are read, since their offsets and widths hold for this class and
  // byte order alone.
  if (h[4] != 2 || h[5] != 1) return LayoutFault::unknown_image;  // ELFCLASS64, little-endian
  const std::uint64_t ph_at = le(h, 0x20, 8), sh_at = le(h, 0x28, 8);
  const std::uint64_t ph_size = le(h, 0x36, 2), ph_count = le(h, 0x38, 2);
  const std::uint64_t sh_size = le(h, 0x3A, 2);
  std::uint64_t sh_count = le(h, 0x3C, 2);
  if (le(h, 0x34, 2) < kElfHeaderSize) return LayoutFault::malformed_image;
  // The least an image can be: with no tables at all it ends here, at 64.
  image_end = kElfHeaderSize;

  std::array<std::uint8_t, kElfSectionHeaderSize> entry{};
  // The count taken from section 0 is 64 bits wide, but table_end still refuses more than 0xFFFF.
  if (sh_count == 0 && sh_at != 0) {  // more sections than 0xFF00: the count is section 0's size
    if (const auto f = read_image(file, sh_at, entry); f != LayoutFault::none) return f;
    sh_count = le(entry, 0x20, 8);
  }
  std::uint64_t end = 0;
  if (const auto f = table_end(ph_at, ph_count, ph_size, kElfProgramHeaderSize, end); f != LayoutFault::none) return f;
  image_end = std::max(image_end, end);
  if (const auto f = table_end(sh_at, sh_count, sh_size, kElfSectionHeaderSize, end); f != LayoutFault::none) return f;
  image_end = std::max(image_end, end);
  // Both tables have to lie within the file before the loops run. As table_end found no overflow
  // in their ends, the entry offsets computed below cannot overflow either.
  if (image_end > file.size()) return LayoutFault::image_cut_short;

  for (std::uint64_t k = 0; k < ph_count; ++k) {
    // `entry` has room for the larger section header; a program header uses its first 56 bytes.
    const auto bytes = std::span(entry).first(kElfProgramHeaderSize);
    if (const auto f = read_image(file, ph_at + k * ph_size, bytes); f != LayoutFault::none) return f;
    if (!add(le(bytes, 0x08, 8), le(bytes, 0x20, 8), end)) return LayoutFault::malformed_image;  // p_offset + p_filesz
    image_end = std::max(image_end, end);
  }
  for (std::uint64_t k = 0; k < sh_count; ++k) {
    if (const auto f = read_image(file, sh_at + k * sh_size, entry); f != LayoutFault::none) return f;
    // Such a section states a size in memory. The test's elf_image() is 612 bytes long and has a
    // .bss at offset 420 with a size of 1 MiB; counted, it would put the end far past the file and
    // make a whole image look cut short.
    if (le(entry, 0x04, 4) == kElfNoBits) continue;
    if (!add(le(entry, 0x18, 8), le(entry, 0x20, 8), end)) return LayoutFault::malformed_image;  // sh_offset + sh_size
    image_end = std::max(image_end, end);
  }
  return image_end > file.size() ? LayoutFault::image_cut_short : LayoutFault::none;
}

// ---- PE -----------------------------------------------------------------------------------

constexpr std::size_t kNewHeaderPointer = 0x3C;  // e_lfanew in the DOS header
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kCertificateAlignment = 8;
constexpr std::uint64_t kCertificateHeaderSize = 8;  // WIN_CERTIFICATE without its bytes

// Matches any DOS program as well; the PE signature is checked later, in pe_headers.
bool is_pe(std::span<const std::uint8_t> head) { return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z'; }

// Little-endian reads from the head that report whether the bytes lie in it.
bool read_head(std::span<const std::uint8_t> head, std::uint64_t at, std::size_t width, std::uint64_t& value) {
  // Compares by subtraction, after making sure that it cannot wrap, so that a huge `at` does not
  // overflow a sum. `value` stays as it was on failure.
  if (at > head.size() || head.size() - at < width) return false;
  value = le(head, static_cast<std::size_t>(at), width);
  return true;
}

// A PE image's parts as its headers give them.
struct PeHeaders {
  std::uint64_t image_end = 0;  // headers, sections' raw data, symbol table
  // A file offset, unlike the memory addresses in the other directory entries.
  std::uint64_t table_at = 0;   // the certificate table's entry (0, 0: none)
  std::uint64_t table_size = 0;
};

// The end of the COFF symbol table and its string table, which follows it
// and starts with its own size; 0 when there is none (a stripped image).
LayoutFault symbols_end(ProgramBytes& file, std::uint64_t at, std::uint64_t count, std::uint64_t& end) {
  end = 0;
  if (at == 0) return LayoutFault::none;
  const std::uint64_t strings_at = at + count * kSymbolSize;  // both 32-bit: no overflow
  std::array<std::uint8_t, 4> size{};
  if (const auto f = read_image(file, strings_at, size); f != LayoutFault::none) return f;
  // The stated size includes its own four bytes. A smaller value, such as 0, still counts as 4,
  // because the field itself is there. Whether the end lies within the file is left to pe_headers.
  end = strings_at + std::max<std::uint64_t>(le(size, 0, 4), size.size());
  return LayoutFault::none;
}

// Reads the head once and takes the headers from that buffer, so they must all lie within the
// first kPeHeadSize bytes; a header beyond them counts as cut short. Only the string table's size
// is read from the file separately.
LayoutFault pe_headers(ProgramBytes& file, PeHeaders& pe) {
  std::array<std::uint8_t, kPeHeadSize> buffer{};
  const auto head = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kPeHeadSize)));
  if (!file.read(0, head)) return LayoutFault::read_failed;
  std::uint64_t pe_at = 0, signature = 0;
  // The order matters: the first read fills `pe_at`, which the second one uses, and || skips the
  // second when the first fails.
  if (!read_head(head, kNewHeaderPointer, 4, pe_at) || !read_head(head, pe_at, 4, signature))
    return LayoutFault::pe_header_cut_short;
  if (signature != 0x00004550) return LayoutFault::unknown_image;  // "PE\0\0"
  const std::uint64_t coff_at = pe_at + 4, optional_at = coff_at + kCoffHeaderSize;
  std::uint64_t section_count = 0, optional_size = 0, magic = 0, symbols_at = 0, symbol_count = 0;
  if (!read_head(head, coff_at + 2, 2, section_count) || !read_head(head, coff_at + 8, 4, symbols_at) ||
      !read_head(head, coff_at + 12, 4, symbol_count) || !read_head(head, coff_at + 16, 2, optional_size) ||
      !read_head(head, optional_at, 2, magic))
    return LayoutFault::pe_header_cut_short;
  std::uint64_t directories_at = 0;
  if (magic == kPe32Magic) {
    // The two kinds differ in the length of the fixed part in front of the directories. The
    // directory count is its last four bytes, hence `directories_at - 4` below.
    directories_at = optional_at + 96;
  } else if (magic == kPe32PlusMagic) {
    directories_at = optional_at + 112;
  } else {
    return LayoutFault::unknown_optional_header;
  }
  std::uint64_t headers_size = 0, directory_count = 0;
  if (!read_head(head, optional_at + 60, 4, headers_size) || !read_head(head, directories_at - 4, 4, directory_count))
    return LayoutFault::optional_header_cut_short;
  pe.image_end = headers_size;

  // A header too short for the security entry, or one that lists fewer
  // directories, has no certificate table.
  const std::uint64_t entry_at = directories_at + kSecurityDirectory * 8;
  // The entry has to fit in the optional header's stated size as well as in the directory count.
  // In PE32+ it takes bytes 144 to 152 of the optional header, so a size of 152 and a count of 5
  // are the least that include it.
  if (directory_count > kSecurityDirectory && entry_at + 8 <= optional_at + optional_size) {
    if (!read_head(head, entry_at, 4, pe.table_at) || !read_head(head, entry_at + 4, 4, pe.table_size))
      return LayoutFault::optional_header_cut_short;
  }
  // Sections follow the optional header by its stated size, not by the number of its directories.
  const std::uint64_t table_at = optional_at + optional_size;
  for (std::uint64_t k = 0; k < section_count; ++k) {
    const std::uint64_t at = table_at + k * kSectionHeaderSize;
    std::uint64_t raw_size = 0, raw_at = 0;
    if (!read_head(head, at + 16, 4, raw_size) || !read_head(head, at + 20, 4, raw_at))
      return LayoutFault::section_table_cut_short;
    // A section without raw data takes no room in the file, so its offset is ignored. Both values
    // are 32-bit and the sum is 64-bit, so it cannot overflow.
    if (raw_size != 0) pe.image_end = std::max(pe.image_end, raw_at + raw_size);
  }
  std::uint64_t end = 0;
  if (const auto f = symbols_end(file, symbols_at, symbol_count, end); f != LayoutFault::none) return f;
  pe.image_end = std::max(pe.image_end, end);
  return pe.image_end > file.size() ? LayoutFault::image_cut_short : LayoutFault::none;
}

// Where a PE program's appended bytes end: in front of its certificate
// table when its entry is plausible, else at the file's end.
LayoutFault pe_appended_end(const PeHeaders& pe, std::uint64_t file_size, std::uint64_t& appended_end) {
  appended_end = file_size;
  // Both fields zero means an unsigned program; just one of them zero is damage, caught by the
  // next check.
  if (pe.table_at == 0 && pe.table_size == 0) return LayoutFault::none;
  if (pe.table_at == 0 || pe.table_size < kCertificateHeaderSize) return LayoutFault::certificate_entry_damaged;
  if (pe.table_at % kCertificateAlignment != 0) return LayoutFault::certificate_not_aligned;
  // The table must be the last thing in the file. With the image's end at 0x400, a table at 0x500
  // of 0x200 bytes needs a file of 0x700, and the appended bytes are 0x400 to 0x500.
  if (pe.table_at + pe.table_size != file_size) return LayoutFault::certificate_not_at_end;
  // A table that starts right at the image's end passes; locate_stream then finds no room and
  // reports no_stream.
  if (pe.table_at < pe.image_end) return LayoutFault::certificate_overlaps_image;
  appended_end = pe.table_at;
  return LayoutFault::none;
}

// ---- The stream -------------------------------------------------------------------------

// Whether the `count` bytes at `at` are all zero.
LayoutFault check_zeros(ProgramBytes& file, std::uint64_t at, std::uint64_t count) {
  std::array<std::uint8_t, kMostPePadding> bytes{};
  // `count` may be at most kMostPePadding, the buffer's size. locate_stream checks that before it
  // calls.
  const auto gap = std::span(bytes).first(static_cast<std::size_t>(count));
  if (!file.read(at, gap)) return LayoutFault::read_failed;
  return std::all_of(gap.begin(), gap.end(), [](std::uint8_t b) { return b == 0; }) ? LayoutFault::none
                                                                                      : LayoutFault::stream_leaves_gap;
}

}  // namespace

bool ProgramSpan::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The first test keeps the subtraction from wrapping. An empty read at the very end succeeds.
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

std::string_view fault_message(LayoutFault fault) {
  // Without a default case, a compiler that warns about unhandled enumerators points at a fault
  // added without a text. The return behind the switch covers values outside the enum.
  switch (fault) {
    case LayoutFault::none: return {};
    case LayoutFault::read_failed: return "read error on patch file";
    case LayoutFault::unknown_image: return "patch file damaged: its program image is of an unknown kind";
    case LayoutFault::image_cut_short: return "patch file damaged: it is cut short inside its program image";
    case LayoutFault::malformed_image: return "patch file damaged: its program image's headers are malformed";
    case LayoutFault::pe_header_cut_short: return "patch file damaged: its PE header is cut short";
    case LayoutFault::unknown_optional_header:
      return "patch file damaged: its optional header is of an unknown kind";
    case LayoutFault::optional_header_cut_short: return "patch file damaged: its optional header is cut short";
    case LayoutFault::section_table_cut_short: return "patch file damaged: its section table is cut short";
    case LayoutFault::certificate_entry_damaged:
      return "patch file damaged: its certificate table entry is damaged";
    case LayoutFault::certificate_not_aligned:
      return "patch file damaged: its certificate table is not aligned to 8 bytes";
    case LayoutFault::certificate_not_at_end:
      return "patch file damaged: its certificate table does not end at the end of the file";
    case LayoutFault::certificate_overlaps_image:
      return "patch file damaged: its certificate table overlaps the program's sections";
    case LayoutFault::no_stream: return "this program carries no patch";
    case LayoutFault::no_room_for_trailer:
      return "patch file damaged: it is cut short or its end is damaged (no trailer follows its program image)";
    case LayoutFault::stream_reaches_image:
      return "patch file damaged: it is cut short or its end is damaged (its trailer's lengths reach into its "
             "program image)";
    case LayoutFault::stream_leaves_gap:
      return "patch file damaged: it is cut short or its end is damaged (its trailer's lengths leave bytes "
             "between its program image and its stream)";
  }
  return "patch file damaged";
}

ProgramLayout program_layout(ProgramBytes& file, ImageKinds kinds) {
  ProgramLayout layout;
  std::array<std::uint8_t, 6> magic{};
  // A file shorter than six bytes gives a shorter head, which the checks below measure before they
  // index it.
  const auto head = std::span(magic).first(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), magic.size())));
  if (!file.read(0, head)) {
    layout.fault = LayoutFault::read_failed;
    return layout;
  }
  // `kinds` is a set of bits: an image of a kind the caller did not ask for ends as unknown_image,
  // even if its first bytes are known.
  const auto wanted = [kinds](ImageKinds k) { return (static_cast<unsigned>(kinds) & static_cast<unsigned>(k)) != 0; };
  if (wanted(ImageKinds::elf) && is_elf(head)) {
    layout.fault = elf_image_end(file, layout.image_end);
    // ELF has no table to set apart at the end, so everything behind the image counts as appended.
    layout.appended_end = file.size();
  } else if (wanted(ImageKinds::pe) && is_pe(head)) {
    layout.pe = true;
    PeHeaders pe;
    layout.fault = pe_headers(file, pe);
    // Copied even when the headers are at fault, and then perhaps only partly worked out: callers
    // have to look at `fault` first.
    layout.image_end = pe.image_end;
    // Runs only on whole headers, because its overlap check needs the final image end.
    if (layout.fault == LayoutFault::none) layout.fault = pe_appended_end(pe, file.size(), layout.appended_end);
  } else {
    layout.fault = LayoutFault::unknown_image;
  }
  return layout;
}

StreamPlace locate_stream(ProgramBytes& file, ImageKinds kinds) {
  StreamPlace place;
  const ProgramLayout layout = program_layout(file, kinds);
  place.fault = layout.fault;
  if (place.fault != LayoutFault::none) return place;
  // Cannot wrap: a layout without fault has its image end within the file, and a certificate table
  // at or behind that end.
  const std::uint64_t room = layout.appended_end - layout.image_end;
  // Nothing at all behind the image is a program without a patch. Anything shorter than a trailer,
  // checked next, is damage.
  if (room == 0) {
    place.fault = LayoutFault::no_stream;
    return place;
  }
  if (room < kTrailerSize) {
    place.fault = LayoutFault::no_room_for_trailer;
    return place;
  }
  std::array<std::uint8_t, kTrailerSize> trailer{};
  if (!file.read(layout.appended_end - kTrailerSize, trailer)) {
    place.fault = LayoutFault::read_failed;
    return place;
  }
  place.trailer = read_trailer(trailer);
  // Widened before the addition, since two 32-bit lengths can add up to more than 32 bits.
  const std::uint64_t length =
      std::uint64_t{place.trailer.command_length} + place.trailer.data_length + kTrailerSize;
  if (length > room) {
    place.fault = LayoutFault::stream_reaches_image;
    return place;
  }
  const std::uint64_t gap = room - length;
  // An ELF program's stream must begin right at the image's end; a PE program may have a few bytes
  // of padding in between. This bound also keeps the gap within check_zeros's buffer.
  if (gap > (layout.pe ? kMostPePadding : 0)) {
    place.fault = LayoutFault::stream_leaves_gap;
    return place;
  }
  if (gap > 0) {
    place.fault = check_zeros(file, layout.image_end, gap);
    if (place.fault != LayoutFault::none) return place;
  }
  // Any padding lies in front of the data section, and the commands follow the data directly. With
  // an image of 64 bytes, 100 data bytes and 12 command bytes, the data starts at 64, the commands
  // at 164 and the trailer at 176; `end`, behind the trailer, is 184.
  place.data_at = layout.image_end + gap;
  place.commands_at = place.data_at + place.trailer.data_length;
  place.end = layout.appended_end;
  return place;
}

// Builds an ELF header that elf_image_end accepts with an image end of 64: the table offsets and
// counts stay zero, so no table is read. Single-byte writes are enough, as each value fits in the
// low byte of its little-endian field and the rest is already zero.
std::vector<std::uint8_t> header_only_image() {
  std::vector<std::uint8_t> h(kElfHeaderSize, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};  // 64-bit, little-endian, version 1
  std::copy(std::begin(ident), std::end(ident), h.begin());
  h[0x10] = 2;     // ET_EXEC
  h[0x12] = 0x3E;  // x86-64
  h[0x14] = 1;     // version
  // Has to be at least 64, or elf_image_end calls the image malformed.
  h[0x34] = kElfHeaderSize;
  h[0x36] = kElfProgramHeaderSize;
  h[0x3A] = kElfSectionHeaderSize;
  return h;
}

}  // namespace velmora::stream
