/*
 * Turns the headers of a program file into a ProgramView, bailing out with nothing as soon as a
 * required header fails a check. read_program_view picks the ELF or PE reader by magic number;
 * each reader collects segments, has settle_segments put them in final form, and then follows
 * relocation and exception tables. That order matters, because offset_of turns the addresses in
 * those tables into file offsets through the settled segments. A bad relocation or exception table
 * costs only the locations or tables it would have added, while bad headers cost the whole view.
 */
#include "stream/code/program_view.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora::stream::code {
namespace {

// Reads little-endian: the bytes 34 12 with width 2 give 0x1234. `width` is at most 8, and the
// caller keeps at + width within `bytes`. Each byte is widened before the shift, since shifting an
// int by 32 or more is undefined.
std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned k = 0; k < width; ++k) value |= std::uint64_t{bytes[at + k]} << (8 * k);
  return value;
}

// A bounded piece of the file read whole: headers and table entries.
class Piece {
 public:
  // Reads `size` bytes from `offset`; ok() is false when they are not all
  // there.
  Piece(ProgramBytes& file, std::uint64_t offset, std::size_t size) : bytes_(size) {
    // Comparing with what remains after `offset` cannot wrap, as offset + size could. The buffer
    // is allocated before this test, so callers bound `size` themselves.
    ok_ = offset <= file.size() && size <= file.size() - offset && file.read(offset, bytes_);
  }
  bool ok() const { return ok_; }
  // Does no bounds check: callers test ok() first and keep offset + width within size().
  std::uint64_t at(std::size_t offset, unsigned width) const { return le(bytes_, offset, width); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  bool ok_ = false;
};

// Reads a table of `count` entries of `stride` bytes from `offset` in
// pieces, calling `entry(piece, at, file_offset)` for each; false when the
// file ends first.
template <class Entry>
bool for_each_entry(ProgramBytes& file, std::uint64_t offset, std::uint64_t count, std::size_t stride, Entry&& entry) {
  // Limits the buffer rather than the table: 24-byte entries take at most 96 KiB at a time.
  constexpr std::size_t kPieceEntries = 4096;
  for (std::uint64_t done = 0; done < count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kPieceEntries));
    const Piece piece(file, offset + done * stride, n * stride);
    // Entries of earlier pieces have already been passed to `entry` by now, so whatever it stored
    // from them stays.
    if (!piece.ok()) return false;
    for (std::size_t k = 0; k < n; ++k) entry(piece, k * stride, offset + (done + k) * stride);
    done += n;
  }
  return true;
}

// The file offset of the `width` bytes loaded at `address`, when one
// segment holds them all.
std::optional<std::uint64_t> offset_of(const ProgramView& view, std::uint64_t address, unsigned width) {
  // Subtracting instead of adding keeps addresses near the top of the range from wrapping. An
  // address in memory without file bytes, such as zero-filled data, matches no segment.
  for (const Segment& s : view.segments)
    if (address >= s.address && address - s.address < s.size && s.size - (address - s.address) >= width)
      return s.offset + (address - s.address);
  return std::nullopt;
}

// Trims any segment that overlaps the one before it, so that each file
// offset has one address; false when none is left, or when they are out of
// order (linkers write them in increasing order).
bool settle_segments(ProgramView& view) {
  auto& segs = view.segments;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    // Compacts in place: `kept` never passes k, so the copy is taken before its slot can be
    // overwritten. After a segment at offset 0 of size 0x1000, one at offset 0xF00, address
    // 0x2F00, size 0x300 is cut by 0x100 to offset 0x1000, address 0x3000, size 0x200. One wholly
    // covered shrinks to zero and is dropped.
    Segment s = segs[k];
    const std::uint64_t end = kept > 0 ? segs[kept - 1].offset + segs[kept - 1].size : 0;
    if (kept > 0 && s.offset < segs[kept - 1].offset) return false;
    const std::uint64_t cut = s.offset < end ? std::min(end - s.offset, s.size) : 0;
    s.offset += cut;
    s.address += cut;
    s.size -= cut;
    if (s.size != 0) segs[kept++] = s;
  }
  segs.resize(kept);
  return kept > 0 && view.low < view.high;
}

// Adds a location named by a relocation table: past the bound, or out of
// order, the table names none.
void add_location(ProgramView& view, std::uint64_t offset, bool& refused) {
  auto& locations = view.absolute;
  if (refused) return;
  // Offsets must strictly increase, so a duplicate also refuses the table: 0x10, 0x20, 0x20 leaves
  // nothing. `refused` has to outlive the clearing, or the next offset would start a new list.
  if (locations.size() == kMaxLocations || (!locations.empty() && offset <= locations.back())) {
    refused = true;
    locations.clear();
    return;
  }
  // The cast loses nothing, as segments lie within a file of at most kMaxProgramSize bytes.
  locations.push_back(static_cast<std::uint32_t>(offset));
}

// Adds a table of addresses, unless it overlaps one already there.
void add_table(ProgramView& view, const AddressTable& table) {
  // The ranges are half-open, so tables that merely touch are both kept; of two that overlap, the
  // first added stays.
  for (const AddressTable& t : view.tables)
    if (table.offset < t.end() && t.offset < table.end()) return;
  view.tables.push_back(table);
}

// ---- ELF ----------------------------------------------------------------------

constexpr std::uint32_t kLoad = 1, kDynamic = 2, kExecutableFlag = 1;
constexpr std::uint64_t kRela = 7, kRelaSize = 8, kRelaEntry = 9, kRel = 17, kRelSize = 18, kRelEntry = 19;
constexpr std::uint32_t kRelative = 8, kIRelative64 = 37;

struct ElfShape {
  bool wide;  // ELFCLASS64
  unsigned word() const { return wide ? 8 : 4; }
};

// The relocation table: its entries' address fields (and on x86-64 their
// addends) as a table, and each relative relocation's target.
void read_elf_relocations(ProgramBytes& file, ProgramView& view, ElfShape elf, std::uint64_t table, std::uint64_t size,
                          std::uint64_t stride, bool with_addend) {
  // An entry is an address word and an info word, then an addend word in the RELA form: at least
  // 24 or 16 bytes on x86-64, 12 or 8 on x86.
  const std::uint64_t least = with_addend ? 3 * elf.word() : 2 * elf.word();
  if (stride < least || stride > 64) return;
  const auto at = offset_of(view, table, 1);
  const std::uint64_t count = size / stride;
  // offset_of yields offsets inside the file, so the subtraction cannot wrap; count * stride is at
  // most `size`.
  if (!at || count > 4 * kMaxLocations || count * stride > file.size() - *at) return;
  // Bit 0 marks the address field and bit 2 * word the addend: bits 0 and 16 for a 24-byte entry.
  // The info word between them is no address and stays unmarked.
  add_table(view, {*at, count, static_cast<std::uint32_t>(stride),
                   with_addend ? (1u | 1u << (2 * elf.word())) : 1u, elf.word(), false});
  bool refused = false;
  for_each_entry(file, *at, count, static_cast<std::size_t>(stride), [&](const Piece& p, std::size_t e, std::uint64_t) {
    const std::uint64_t info = p.at(e + elf.word(), elf.word());
    // The type is the low 32 bits of a 64-bit info word but the low 8 of a 32-bit one; the symbol
    // index sits above it. Type 37 counts only on x86-64, because i386 numbers its relocations
    // differently.
    const std::uint32_t type = elf.wide ? static_cast<std::uint32_t>(info) : info & 0xFF;
    if (type != kRelative && !(elf.wide && type == kIRelative64)) return;
    if (const auto target = offset_of(view, p.at(e, elf.word()), elf.word())) add_location(view, *target, refused);
  });
}

void read_elf_dynamic(ProgramBytes& file, ProgramView& view, ElfShape elf, std::uint64_t offset, std::uint64_t size) {
  const std::size_t entry = 2 * elf.word();
  if (size / entry > 4096) return;
  // Indexed by tag number; 20 slots reach just past the greatest tag used, 19. Zero stands for
  // absent, and the first nonzero value of a tag wins.
  std::array<std::uint64_t, 20> tag{};
  for_each_entry(file, offset, size / entry, entry, [&](const Piece& p, std::size_t e, std::uint64_t) {
    const std::uint64_t t = p.at(e, elf.word());
    if (t < tag.size() && tag[t] == 0) tag[t] = p.at(e + elf.word(), elf.word());
  });
  if (tag[kRela] != 0) read_elf_relocations(file, view, elf, tag[kRela], tag[kRelaSize], tag[kRelaEntry], true);
  if (tag[kRel] != 0) read_elf_relocations(file, view, elf, tag[kRel], tag[kRelSize], tag[kRelEntry], false);
}

std::optional<ProgramView> read_elf(ProgramBytes& file, const Piece& header) {
  const bool wide = header.at(4, 1) == 2;
  const std::uint64_t machine = header.at(18, 2);
  // Byte 5 is the data encoding, 1 for little-endian. The class must match the machine, so x86-64
  // code in a 32-bit container has no view.
  if (header.at(5, 1) != 1 || !(wide ? machine == 62 : machine == 3 && header.at(4, 1) == 1)) return std::nullopt;
  const ElfShape elf{wide};
  ProgramView view;
  view.machine = wide ? Machine::x64 : Machine::x86;
  view.pointer_width = elf.word();
  const std::uint64_t phoff = header.at(wide ? 32 : 28, elf.word());
  const std::uint64_t phentsize = header.at(wide ? 54 : 42, 2);
  const std::uint64_t phnum = header.at(wide ? 56 : 44, 2);
  // The least entry size keeps the field reads below inside their own entry; larger entries are
  // stepped over by their stated size.
  if (phentsize < (wide ? 56u : 32u) || phnum == 0 || phnum > kMaxSegments) return std::nullopt;
  const Piece table(file, phoff, static_cast<std::size_t>(phentsize * phnum));
  if (!table.ok()) return std::nullopt;
  view.low = UINT64_MAX;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dynamic;
  for (std::uint64_t k = 0; k < phnum; ++k) {
    const auto e = static_cast<std::size_t>(k * phentsize);
    const std::uint64_t type = table.at(e, 4);
    const std::uint64_t flags = table.at(e + (wide ? 4 : 24), 4);
    const std::uint64_t offset = table.at(e + (wide ? 8 : 4), elf.word());
    const std::uint64_t address = table.at(e + (wide ? 16 : 8), elf.word());
    const std::uint64_t filesz = table.at(e + (wide ? 32 : 16), elf.word());
    const std::uint64_t memsz = table.at(e + (wide ? 40 : 20), elf.word());
    if (type == kDynamic) dynamic.emplace(offset, filesz);
    if (type != kLoad) continue;
    if (offset > file.size() || filesz > file.size() - offset || memsz < filesz || address > UINT64_MAX - memsz)
      return std::nullopt;
    // The segment covers only bytes in the file, while `high` counts memory. With filesz 0x200 and
    // memsz 0x1000 at 0x3000, the segment ends at 0x3200 but the image at 0x4000.
    view.segments.push_back({offset, filesz, address, (flags & kExecutableFlag) != 0});
    view.low = std::min(view.low, address);
    view.high = std::max(view.high, address + memsz);
  }
  if (!settle_segments(view)) return std::nullopt;
  if (dynamic && dynamic->first <= file.size() && dynamic->second <= file.size() - dynamic->first)
    read_elf_dynamic(file, view, elf, dynamic->first, dynamic->second);
  // A program linked at a fixed address without relocations keeps its
  // addresses in plain words.
  view.scan_pointers = header.at(16, 2) == 2 && view.absolute.empty();
  return view;
}

// ---- PE -----------------------------------------------------------------------

constexpr std::uint32_t kCode = 0x20, kExecute = 0x20000000;
constexpr unsigned kExceptionDirectory = 3, kRelocationDirectory = 5;
constexpr unsigned kHighLow = 3, kDir64 = 10;

void read_pe_relocations(ProgramBytes& file, ProgramView& view, std::uint64_t rva, std::uint64_t size) {
  const auto at = offset_of(view, view.image_base + rva, 1);
  if (!at || size > 4 * kMaxLocations) return;
  const Piece table(file, *at, static_cast<std::size_t>(size));
  if (!table.ok()) return;
  const unsigned wanted = view.pointer_width == 8 ? kDir64 : kHighLow;
  bool refused = false;
  // Each block is a page RVA, a length that includes these 8 bytes, and 2-byte entries.
  for (std::size_t block = 0; block + 8 <= table.size();) {
    const std::uint64_t page = table.at(block, 4);
    const std::uint64_t length = table.at(block + 4, 4);
    // A length below 8 could stall the loop. Locations from earlier blocks are kept.
    if (length < 8 || length > table.size() - block) return;
    for (std::size_t e = block + 8; e + 2 <= block + length; e += 2) {
      const std::uint64_t entry = table.at(e, 2);
      if (entry >> 12 != wanted) continue;
      // The top 4 bits are the type, the low 12 the place in the page: 0xA123 on page 0x2000 is
      // type 10 at RVA 0x2123. Padding entries have type 0 and were skipped above.
      if (const auto target = offset_of(view, view.image_base + page + (entry & 0xFFF), view.pointer_width))
        add_location(view, *target, refused);
    }
    block += static_cast<std::size_t>(length);
  }
}

// PE32+'s exception table: each entry three RVAs (start, end, unwind data).
void read_pe_exceptions(ProgramBytes& file, ProgramView& view, std::uint64_t rva, std::uint64_t size) {
  const auto at = offset_of(view, view.image_base + rva, 1);
  if (!at || size > file.size() - *at) return;
  // Bits 0, 4 and 8 mark the three 4-byte RVAs; a remainder shorter than 12 bytes is left out.
  add_table(view, {*at, size / 12, 12, 1u | 1u << 4 | 1u << 8, 4, true});
}

std::optional<ProgramView> read_pe(ProgramBytes& file, const Piece& dos) {
  const std::uint64_t pe = dos.at(0x3C, 4);
  // Covers every header field read below: the farthest, PE32+'s relocation directory, ends at 136
  // + 8 * 5 + 8 = 184.
  const Piece header(file, pe, 24 + 112 + 16 * 16);
  if (!header.ok() || header.at(0, 4) != 0x4550) return std::nullopt;
  const std::uint64_t machine = header.at(4, 2), sections = header.at(6, 2), optional_size = header.at(20, 2);
  const std::uint64_t magic = header.at(24, 2);
  const bool wide = magic == 0x20B;
  if (!(wide ? machine == 0x8664 : machine == 0x14C && magic == 0x10B)) return std::nullopt;
  if (sections == 0 || sections > kMaxSegments) return std::nullopt;
  ProgramView view;
  view.machine = wide ? Machine::x64 : Machine::x86;
  view.pointer_width = wide ? 8 : 4;
  view.image_base = header.at(wide ? 48 : 52, wide ? 8 : 4);
  const std::uint64_t directories = std::min<std::uint64_t>(header.at(wide ? 132 : 116, 4), 16);
  const std::size_t directory_at = wide ? 136 : 120;
  // The section table starts where the optional header's stated size ends, whatever the number of
  // directories.
  const Piece table(file, pe + 24 + optional_size, static_cast<std::size_t>(40 * sections));
  if (!table.ok()) return std::nullopt;
  view.low = view.image_base;
  view.high = view.image_base + 1;
  for (std::uint64_t k = 0; k < sections; ++k) {
    const auto e = static_cast<std::size_t>(40 * k);
    const std::uint64_t virtual_size = table.at(e + 8, 4), rva = table.at(e + 12, 4);
    const std::uint64_t raw_size = table.at(e + 16, 4), raw_at = table.at(e + 20, 4);
    const std::uint64_t flags = table.at(e + 36, 4);
    // Raw sizes are padded to the file alignment, so the smaller counts: virtual 0x1234 with raw
    // 0x1400 loads 0x1234 bytes. A virtual size of zero falls back to the raw size.
    const std::uint64_t loaded = virtual_size != 0 ? std::min(virtual_size, raw_size) : raw_size;
    // Comes before the skip below, so that sections without file bytes still extend the image.
    view.high = std::max(view.high, view.image_base + rva + std::max(virtual_size, raw_size));
    if (raw_at == 0 || raw_at > file.size()) continue;
    view.segments.push_back(
        {raw_at, std::min(loaded, file.size() - raw_at), view.image_base + rva, (flags & (kCode | kExecute)) != 0});
  }
  if (!settle_segments(view)) return std::nullopt;
  // Gives a directory's RVA and size; callers first check that `directories` reaches past `d`.
  const auto directory = [&](unsigned d) {
    return std::pair{header.at(directory_at + 8 * d, 4), header.at(directory_at + 8 * d + 4, 4)};
  };
  if (directories > kRelocationDirectory) {
    const auto [rva, size] = directory(kRelocationDirectory);
    if (size != 0) read_pe_relocations(file, view, rva, size);
  }
  if (wide && directories > kExceptionDirectory) {
    const auto [rva, size] = directory(kExceptionDirectory);
    if (size != 0) read_pe_exceptions(file, view, rva, size);
  }
  return view;
}

}  // namespace

const Segment* ProgramView::segment_at(std::uint64_t offset) const {
  // Relies on the file order settle_segments leaves: the only candidate is the last segment
  // starting at or before `offset`. An offset in a gap behind it gives null.
  const auto after = std::upper_bound(segments.begin(), segments.end(), offset,
                                      [](std::uint64_t o, const Segment& s) { return o < s.offset; });
  if (after == segments.begin()) return nullptr;
  const Segment& s = *(after - 1);
  return offset - s.offset < s.size ? &s : nullptr;
}

const AddressTable* ProgramView::table_over(std::uint64_t at, unsigned width) const {
  for (const AddressTable& t : tables)
    if (at < t.end() && t.offset < at + width) return &t;
  return nullptr;
}

std::optional<ProgramView> read_program_view(ProgramBytes& file) {
  // 64 bytes hold every field read from `header`, up to the PE header's offset at 0x3C to 0x3F.
  if (file.size() < 64 || file.size() > kMaxProgramSize) return std::nullopt;
  const Piece header(file, 0, 64);
  if (!header.ok()) return std::nullopt;
  if (header.at(0, 4) == 0x464C457F) return read_elf(file, header);
  if (header.at(0, 2) == 0x5A4D) return read_pe(file, header);
  return std::nullopt;
}

}  // namespace velmora::stream::code
