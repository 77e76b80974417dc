#include "stream/format/program_layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "stream/format/compact_format.h"

namespace velmora::stream {
namespace {

// ---- Reading numbers --------------------------------------------------------------

// a + b, or false when the sum passes 64 bits.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  sum = a + b;
  return sum >= a;
}

// Reads `out` at `at` of `file`: image_cut_short when the file ends before
// them, read_failed when the read fails.
LayoutFault read_image(ProgramBytes& file, std::uint64_t at, std::span<std::uint8_t> out) {
  std::uint64_t end = 0;
  if (!add(at, out.size(), end) || end > file.size()) return LayoutFault::image_cut_short;
  return file.read(at, out) ? LayoutFault::none : LayoutFault::read_failed;
}

// Each applier image reads only its own system's kind of image and carries
// no reader of the other (VELMORA_ELF_IMAGE, VELMORA_PE_IMAGE); the library
// reads both.
#if defined(VELMORA_ELF_IMAGE)
constexpr ImageKinds kKindsBuilt = ImageKinds::elf;
#elif defined(VELMORA_PE_IMAGE)
constexpr ImageKinds kKindsBuilt = ImageKinds::pe;
#else
constexpr ImageKinds kKindsBuilt = ImageKinds::both;
#endif

bool has(ImageKinds kinds, ImageKinds kind) { return (static_cast<unsigned>(kinds) & static_cast<unsigned>(kind)) != 0; }

// ---- ELF ------------------------------------------------------------------------------

#ifndef VELMORA_PE_IMAGE
// The parts of ELF64's headers read here, as the file lays them out (the
// images are little-endian, as are the hosts that read them).
static_assert(std::endian::native == std::endian::little);
struct ElfHeader {
  std::uint8_t ident[16];
  std::uint16_t type, machine;
  std::uint32_t version;
  std::uint64_t entry, ph_at, sh_at;
  std::uint32_t flags;
  std::uint16_t header_size, ph_size, ph_count, sh_size, sh_count, sh_names;
};
struct ElfProgramHeader {
  std::uint32_t type, flags;
  std::uint64_t offset, vaddr, paddr, file_size, memory_size, align;
};
struct ElfSectionHeader {
  std::uint32_t name, type;
  std::uint64_t flags, addr, offset, size;
  std::uint32_t link, info;
  std::uint64_t align, entry_size;
};
static_assert(sizeof(ElfHeader) == 64 && sizeof(ElfProgramHeader) == 56 && sizeof(ElfSectionHeader) == 64);
constexpr std::uint32_t kElfNoBits = 8;  // SHT_NOBITS: a section with no bytes in the file
constexpr std::uint64_t kElfMostHeaders = 0xFFFF;

bool is_elf(std::span<const std::uint8_t> head) {
  return head.size() >= 6 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Reads the `T` at `at`.
template <class T>
LayoutFault read_entry(ProgramBytes& file, std::uint64_t at, T& entry) {
  return read_image(file, at, std::span(reinterpret_cast<std::uint8_t*>(&entry), sizeof(T)));
}

// The end of a table of `count` entries of `size` bytes (at least `least`)
// at `at`, furthest_end widened to it.
LayoutFault table_end(std::uint64_t at, std::uint64_t count, std::uint64_t size, std::uint64_t least,
                      std::uint64_t& furthest_end) {
  std::uint64_t end = 0;
  if (count == 0) return LayoutFault::none;
  if (size < least || count > kElfMostHeaders || !add(at, count * size, end)) return LayoutFault::malformed_image;
  furthest_end = std::max(furthest_end, end);
  return LayoutFault::none;
}

// Widens furthest_end to the end of the file range at `offset` of `size`
// bytes.
LayoutFault range_end(std::uint64_t offset, std::uint64_t size, std::uint64_t& furthest_end) {
  std::uint64_t end = 0;
  if (!add(offset, size, end)) return LayoutFault::malformed_image;
  furthest_end = std::max(furthest_end, end);
  return LayoutFault::none;
}

// The end of an ELF image (64-bit, little-endian: the images mkpatch uses):
// its header, its program headers and the file ranges they describe, its
// section headers and its sections, whichever reaches furthest.
// Out of line, as is locate_stream: inlined into the applier's pass, each
// made the image larger.
[[gnu::noinline]] LayoutFault elf_image_end(ProgramBytes& file, std::uint64_t& image_end) {
  ElfHeader h;
  LayoutFault f = read_entry(file, 0, h);
  if (f != LayoutFault::none) return f;
  if (h.ident[4] != 2 || h.ident[5] != 1) return LayoutFault::unknown_image;  // ELFCLASS64, little-endian
  if (h.header_size < sizeof(ElfHeader)) return LayoutFault::malformed_image;
  // (An image of more than 0xFF00 sections, which keeps their count
  // elsewhere, reads as one whose sections end before its end: refused,
  // never misplaced. No applier image comes near.)
  const std::uint64_t sh_count = h.sh_count;
  image_end = h.header_size;
  if ((f = table_end(h.ph_at, h.ph_count, h.ph_size, sizeof(ElfProgramHeader), image_end)) != LayoutFault::none ||
      (f = table_end(h.sh_at, sh_count, h.sh_size, sizeof(ElfSectionHeader), image_end)) != LayoutFault::none)
    return f;
  if (image_end > file.size()) return LayoutFault::image_cut_short;
  for (std::uint64_t k = 0; k < h.ph_count && f == LayoutFault::none; ++k) {
    ElfProgramHeader segment;
    f = read_entry(file, h.ph_at + k * h.ph_size, segment);
    if (f == LayoutFault::none) f = range_end(segment.offset, segment.file_size, image_end);
  }
  for (std::uint64_t k = 0; k < sh_count && f == LayoutFault::none; ++k) {
    ElfSectionHeader section;
    f = read_entry(file, h.sh_at + k * h.sh_size, section);
    if (f == LayoutFault::none && section.type != kElfNoBits) f = range_end(section.offset, section.size, image_end);
  }
  if (f != LayoutFault::none) return f;
  return image_end > file.size() ? LayoutFault::image_cut_short : LayoutFault::none;
}
#endif

// ---- PE -----------------------------------------------------------------------------------

#ifndef VELMORA_ELF_IMAGE
// The little-endian number of `width` bytes (at most 8) at `at`.
std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, bytes.data() + at, width);  // one load where the width is known
  } else {
    for (std::size_t k = width; k-- > 0;) value = value << 8 | bytes[at + k];
  }
  return value;
}

constexpr std::size_t kNewHeaderPointer = 0x3C;  // e_lfanew in the DOS header
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kCertificateAlignment = 8;
constexpr std::uint64_t kCertificateHeaderSize = 8;  // WIN_CERTIFICATE without its bytes

bool is_pe(std::span<const std::uint8_t> head) { return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z'; }

// Little-endian reads from the head that report whether the bytes lie in it.
bool read_head(std::span<const std::uint8_t> head, std::uint64_t at, std::size_t width, std::uint64_t& value) {
  if (at > head.size() || head.size() - at < width) return false;
  value = le(head, static_cast<std::size_t>(at), width);
  return true;
}

// A PE image's parts as its headers give them.
struct PeHeaders {
  std::uint64_t image_end = 0;  // headers, sections' raw data, symbol table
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
  end = strings_at + std::max<std::uint64_t>(le(size, 0, 4), size.size());
  return LayoutFault::none;
}

LayoutFault pe_headers(ProgramBytes& file, PeHeaders& pe) {
  std::array<std::uint8_t, kPeHeadSize> buffer{};
  const auto head = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kPeHeadSize)));
  if (!file.read(0, head)) return LayoutFault::read_failed;
  std::uint64_t pe_at = 0, signature = 0;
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
  if (directory_count > kSecurityDirectory && entry_at + 8 <= optional_at + optional_size) {
    if (!read_head(head, entry_at, 4, pe.table_at) || !read_head(head, entry_at + 4, 4, pe.table_size))
      return LayoutFault::optional_header_cut_short;
  }
  const std::uint64_t table_at = optional_at + optional_size;
  for (std::uint64_t k = 0; k < section_count; ++k) {
    const std::uint64_t at = table_at + k * kSectionHeaderSize;
    std::uint64_t raw_size = 0, raw_at = 0;
    if (!read_head(head, at + 16, 4, raw_size) || !read_head(head, at + 20, 4, raw_at))
      return LayoutFault::section_table_cut_short;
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
  if (pe.table_at == 0 && pe.table_size == 0) return LayoutFault::none;
  if (pe.table_at == 0 || pe.table_size < kCertificateHeaderSize) return LayoutFault::certificate_entry_damaged;
  if (pe.table_at % kCertificateAlignment != 0) return LayoutFault::certificate_not_aligned;
  if (pe.table_at + pe.table_size != file_size) return LayoutFault::certificate_not_at_end;
  if (pe.table_at < pe.image_end) return LayoutFault::certificate_overlaps_image;
  appended_end = pe.table_at;
  return LayoutFault::none;
}
#endif

// ---- The stream -------------------------------------------------------------------------

// Whether the `count` bytes at `at` are all zero.
LayoutFault check_zeros(ProgramBytes& file, std::uint64_t at, std::uint64_t count) {
  std::array<std::uint8_t, kMostPePadding> bytes{};
  const auto gap = std::span(bytes).first(static_cast<std::size_t>(count));
  if (!file.read(at, gap)) return LayoutFault::read_failed;
  std::uint8_t any = 0;
  for (const std::uint8_t b : gap) any |= b;
  return any == 0 ? LayoutFault::none : LayoutFault::stream_leaves_gap;
}

// Each fault's text, in LayoutFault's order.
constexpr std::string_view kFaultTexts[] = {
    "",
    kReadErrorText,
    "its program image is of an unknown kind",
    "it is cut short inside its program image",
    "its program image's headers are malformed",
    "its PE header is cut short",
    "its optional header is of an unknown kind",
    "its optional header is cut short",
    "its section table is cut short",
    "its certificate table entry is damaged",
    "its certificate table is not aligned to 8 bytes",
    "its certificate table does not end at the end of the file",
    "its certificate table overlaps the program's sections",
    kNoPatchText,
    "it is cut short or its end is damaged (no trailer follows its program image)",
    "it is cut short or its end is damaged (its trailer's lengths reach into its program image)",
    "it is cut short or its end is damaged (its trailer's lengths leave bytes between its program image and its "
    "stream)",
};
static_assert(std::size(kFaultTexts) == static_cast<std::size_t>(LayoutFault::stream_leaves_gap) + 1);

}  // namespace

bool ProgramSpan::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

std::string_view fault_text(LayoutFault fault) { return kFaultTexts[static_cast<std::size_t>(fault)]; }

bool is_damage(LayoutFault fault) {
  return fault != LayoutFault::none && fault != LayoutFault::read_failed && fault != LayoutFault::no_stream;
}

std::string fault_message(LayoutFault fault) {
  return (is_damage(fault) ? std::string(kDamagedPrefix) : std::string()) + std::string(fault_text(fault));
}

ProgramLayout program_layout(ProgramBytes& file, ImageKinds kinds) {
  ProgramLayout layout;
  std::array<std::uint8_t, 6> magic{};
  const auto head = std::span(magic).first(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), magic.size())));
  if (!file.read(0, head)) {
    layout.fault = LayoutFault::read_failed;
    return layout;
  }
  kinds = static_cast<ImageKinds>(static_cast<unsigned>(kinds) & static_cast<unsigned>(kKindsBuilt));
  layout.fault = LayoutFault::unknown_image;
#ifndef VELMORA_PE_IMAGE
  if (has(kinds, ImageKinds::elf) && is_elf(head)) {
    layout.fault = elf_image_end(file, layout.image_end);
    layout.appended_end = file.size();
  }
#endif
#ifndef VELMORA_ELF_IMAGE
  if (has(kinds, ImageKinds::pe) && is_pe(head)) {
    layout.pe = true;
    PeHeaders pe;
    layout.fault = pe_headers(file, pe);
    layout.image_end = pe.image_end;
    if (layout.fault == LayoutFault::none) layout.fault = pe_appended_end(pe, file.size(), layout.appended_end);
  }
#endif
  return layout;
}

[[gnu::noinline]] StreamPlace locate_stream(ProgramBytes& file, ImageKinds kinds) {
  StreamPlace place;
  const ProgramLayout layout = program_layout(file, kinds);
  place.fault = layout.fault;
  if (place.fault != LayoutFault::none) return place;
  const std::uint64_t room = layout.appended_end - layout.image_end;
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
  const std::uint64_t tail = std::uint64_t{place.trailer.command_length} + kTrailerSize;
  place.data_length = place.trailer.data_length;
  if (tail <= room && is_long_trailer(place.trailer)) {
    std::array<std::uint8_t, kLongCommandSectionSize> section{};
    if (!file.read(layout.appended_end - tail, section)) {
      place.fault = LayoutFault::read_failed;
      return place;
    }
    if (const auto length = long_data_length(section)) {
      place.data_length = *length;
      place.long_form = true;
    }
  }
  if (tail > room || place.data_length > room - tail) {
    place.fault = LayoutFault::stream_reaches_image;
    return place;
  }
  const std::uint64_t gap = room - tail - place.data_length;
  const bool padded = has(kKindsBuilt, ImageKinds::pe) && layout.pe;  // never in the Linux image
  if (gap > (padded ? kMostPePadding : 0)) {
    place.fault = LayoutFault::stream_leaves_gap;
    return place;
  }
  if (gap > 0) {
    place.fault = check_zeros(file, layout.image_end, gap);
    if (place.fault != LayoutFault::none) return place;
  }
  place.data_at = layout.image_end + gap;
  place.commands_at = place.data_at + place.data_length;
  place.end = layout.appended_end;
  return place;
}

}  // namespace velmora::stream
