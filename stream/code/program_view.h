// What the program-aware commands know of an old file: where an x86 or
// x86-64 program (ELF or PE) keeps its code and data, which addresses they
// are loaded at, and where its relocation tables say absolute addresses
// stand. Read from the file's own headers and tables by the applier and the
// composer alike, so that the references a stream's prediction follows are
// never shipped. Read without exceptions, within fixed bounds: a file that is
// no such program, or whose headers are damaged or out of bounds, has no
// view, and its stream carries no program-aware commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stream/format/program_layout.h"

namespace velmora::stream::code {

enum class Machine : std::uint8_t { x86, x64 };

// A stretch of the file loaded at `address`: `size` bytes from `offset`.
struct Segment {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t address = 0;
  bool executable = false;
};

// A table of `count` entries of `stride` bytes from `offset`, each holding
// addresses of `width` bytes at the byte offsets whose bits `fields` sets
// (bit k: offset k), counted from the image base when `image_relative`.
struct AddressTable {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::uint32_t stride = 0;
  std::uint32_t fields = 0;
  unsigned width = 0;
  bool image_relative = false;

  std::uint64_t end() const { return offset + count * stride; }
};

// Bounds that keep the view's memory fixed whatever the file claims.
inline constexpr std::size_t kMaxSegments = 96;
inline constexpr std::size_t kMaxLocations = std::size_t{1} << 21;  // 8 MiB of offsets
// Programs of 4 GiB or more have no view: offsets are kept in 32 bits.
inline constexpr std::uint64_t kMaxProgramSize = std::uint64_t{UINT32_MAX};

struct ProgramView {
  Machine machine = Machine::x64;
  // Bytes of an absolute address: 4 (x86) or 8 (x86-64).
  unsigned pointer_width = 8;
  // Loaded stretches, in file order, none overlapping another.
  std::vector<Segment> segments;
  // The image's addresses run from `low` to `high` (exclusive).
  std::uint64_t low = 0, high = 0;
  // PE: the image base, which relative addresses (RVAs) count from.
  std::uint64_t image_base = 0;
  // File offsets, in increasing order, of absolute addresses of
  // pointer_width bytes that the relocation table names. At most
  // kMaxLocations; a table that names more, or names them out of order,
  // gives none.
  std::vector<std::uint32_t> absolute;
  // Tables whose entries hold addresses: the ELF relocation table's and the
  // PE32+ exception table's.
  std::vector<AddressTable> tables;
  // Whether aligned words of the data segments stand for addresses where
  // they hold one: a program linked to a fixed address without relocations.
  bool scan_pointers = false;

  // The segment holding the file offset `offset`, or null.
  const Segment* segment_at(std::uint64_t offset) const;
  // The address the file offset `offset` is loaded at. Precondition: the
  // segment `s` holds it.
  static std::uint64_t address_of(const Segment& s, std::uint64_t offset) { return s.address + (offset - s.offset); }
  // The table whose bytes [at, at + width) overlap, or null.
  const AddressTable* table_over(std::uint64_t at, unsigned width) const;
  // Whether `address` lies in the image.
  bool holds_address(std::uint64_t address) const { return address >= low && address < high; }
};

// The view of `file`, or nothing when it is no little-endian x86 or x86-64
// ELF or PE program, is 4 GiB or larger, or its headers or tables are
// damaged or out of bounds. Reads the headers and the relocation tables.
std::optional<ProgramView> read_program_view(ProgramBytes& file);

}  // namespace velmora::stream::code
