// Small program images for the tests of where a program's stream lies: an
// ELF image with a program header, sections and a section header table (or
// its header alone), and a PE image with one section and an optional
// certificate table entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stream/format/compact_format.h"

namespace velmora::stream::testing {

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 2; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// A file of `size` bytes that holds `head` at its start, `tail` at its end
// and zeros between, made up as it is read: a program of many GiB without
// the memory.
struct SparseBytes {
  std::vector<std::uint8_t> head;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> tail;

  // Fills `out` from `offset`; false where the file holds fewer bytes.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > size || size - offset < out.size()) return false;
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    const std::uint64_t tail_at = size - tail.size();
    for (std::uint64_t k = offset; k < head.size() && k - offset < out.size(); ++k) out[k - offset] = head[k];
    for (std::uint64_t k = std::max(offset, tail_at); k - offset < out.size(); ++k) out[k - offset] = tail[k - tail_at];
    return true;
  }
};

// A compact stream's long form behind `head` (the image and the data
// section's first bytes): a data section of `data_length` bytes, zeros
// behind `head`, then the mark, the length `stated` (data_length unless
// given) and the trailer.
inline SparseBytes long_form_program(std::vector<std::uint8_t> head, std::uint64_t image_size,
                                     std::uint64_t data_length, std::optional<std::uint64_t> stated = {}) {
  std::vector<std::uint8_t> tail(kLongCommandSectionSize + 8, 0);
  tail[0] = kCompactMark;
  put64(tail, 1, stated.value_or(data_length));
  put32(tail, 9, kLongCommandSectionSize);
  put32(tail, 13, kLongDataLength);
  const std::uint64_t size = image_size + data_length + tail.size();
  return {std::move(head), size, std::move(tail)};
}

// The layout of elf_image(): header, one program header, `body` bytes of
// code, then three section headers (null, the code, and a .bss whose size
// has no bytes in the file).
struct ElfShape {
  std::size_t body = 300;
  static constexpr std::size_t kProgramHeaderAt = 64;
  static constexpr std::size_t kBodyAt = 64 + 56;
  std::size_t section_headers_at() const { return kBodyAt + body; }
  std::size_t size() const { return section_headers_at() + 3 * 64; }
};

inline std::vector<std::uint8_t> elf_image(const ElfShape& shape = {}) {
  std::vector<std::uint8_t> b(shape.size(), 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  put16(b, 0x10, 2);     // ET_EXEC
  put16(b, 0x12, 0x3E);  // x86-64
  put32(b, 0x14, 1);
  put64(b, 0x20, ElfShape::kProgramHeaderAt);
  put64(b, 0x28, shape.section_headers_at());
  put16(b, 0x34, 64);
  put16(b, 0x36, 56);
  put16(b, 0x38, 1);
  put16(b, 0x3A, 64);
  put16(b, 0x3C, 3);
  // The one loaded segment: the file from its start to the code's end.
  const std::size_t ph = ElfShape::kProgramHeaderAt;
  put32(b, ph, 1);  // PT_LOAD
  put64(b, ph + 0x08, 0);
  put64(b, ph + 0x20, ElfShape::kBodyAt + shape.body);
  std::fill_n(b.begin() + ElfShape::kBodyAt, shape.body, 0xC3);
  const std::size_t code = shape.section_headers_at() + 64, bss = code + 64;
  put32(b, code + 4, 1);  // SHT_PROGBITS
  put64(b, code + 0x18, ElfShape::kBodyAt);
  put64(b, code + 0x20, shape.body);
  put32(b, bss + 4, 8);  // SHT_NOBITS: its size is memory, not file
  put64(b, bss + 0x18, shape.section_headers_at());
  put64(b, bss + 0x20, 1 << 20);
  return b;
}

// The header of elf_image() alone, naming no program or section headers:
// the smallest image program_layout accepts.
inline std::vector<std::uint8_t> header_only_elf_image() {
  std::vector<std::uint8_t> b = elf_image();
  b.resize(64);
  put64(b, 0x20, 0);  // no program headers
  put64(b, 0x28, 0);  // no section headers
  put16(b, 0x38, 0);
  put16(b, 0x3C, 0);
  return b;
}

// The shape of pe_image(): headers of 0x200 bytes and one section of raw
// data from 0x200 to 0x400.
struct PeShape {
  std::uint16_t magic = 0x20B;  // PE32+
  std::uint32_t directory_count = 16;
  std::uint32_t table_at = 0;
  std::uint32_t table_size = 0;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr std::uint32_t kPeAt = 0x80;
  // Where the security directory entry lies.
  std::size_t entry_at() const { return kPeAt + 24 + (magic == 0x20B ? 112 : 96) + 32; }
};

inline std::vector<std::uint8_t> pe_image(const PeShape& shape = {}) {
  std::vector<std::uint8_t> b(PeShape::kSize, 0xCC);
  std::fill(b.begin(), b.begin() + 0x200, 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3C, PeShape::kPeAt);
  put32(b, PeShape::kPeAt, 0x00004550);
  const std::size_t coff = PeShape::kPeAt + 4, optional = coff + 20;
  const bool plus = shape.magic == 0x20B;
  const std::uint16_t optional_size = plus ? 240 : 224;
  put16(b, coff + 2, 1);  // one section
  put16(b, coff + 16, optional_size);
  put16(b, optional, shape.magic);
  put32(b, optional + 60, 0x200);  // SizeOfHeaders
  const std::size_t directories = optional + (plus ? 112 : 96);
  put32(b, directories - 4, shape.directory_count);
  put32(b, directories + 32, shape.table_at);
  put32(b, directories + 36, shape.table_size);
  const std::size_t section = optional + optional_size;
  put32(b, section + 16, 0x200);  // raw size
  put32(b, section + 20, 0x200);  // raw data's offset
  return b;
}

}  // namespace velmora::stream::testing
