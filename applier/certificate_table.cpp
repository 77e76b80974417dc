/*
 * Walks from the DOS header through the PE and optional headers to the security directory entry,
 * and decides from it where the appended bytes stop. Files without a recognisable PE header, and
 * images without a certificate table, end at the file size. Once a PE header is found, a truncated
 * or inconsistent header yields a fault text with offset 0, so a caller must look at the fault
 * before using the offset. Each header field is read through a bounds-checked helper, since
 * offsets come from the file itself.
 */
#include "applier/certificate_table.h"

#include <algorithm>

namespace velmora::applier {
namespace {

constexpr std::size_t kNewHeaderPointer = 0x3C;  // e_lfanew in the DOS header
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kCertificateAlignment = 8;
constexpr std::uint64_t kCertificateHeaderSize = 8;  // WIN_CERTIFICATE without its bytes

// Little-endian reads that report whether the bytes lie within `head`.
bool read16(std::span<const std::uint8_t> head, std::uint64_t at, std::uint16_t& value) {
  // Testing the offset first keeps the subtraction from wrapping. With 10 bytes and offset 9, one
  // byte is left and the read fails.
  if (at > head.size() || head.size() - at < 2) return false;
  value = static_cast<std::uint16_t>(head[at] | head[at + 1] << 8);
  return true;
}

bool read32(std::span<const std::uint8_t> head, std::uint64_t at, std::uint32_t& value) {
  if (at > head.size() || head.size() - at < 4) return false;
  value = static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8 |
          static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
  return true;
}

// Where a PE image's headers are: the COFF header's offset, or nothing for
// a file that is no PE image.
bool find_pe_header(std::span<const std::uint8_t> head, std::uint32_t& coff_at) {
  if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') return false;
  std::uint32_t pe_at = 0, signature = 0;
  // A pointer that leads outside the head counts as no PE image, not as damage.
  if (!read32(head, kNewHeaderPointer, pe_at) || !read32(head, pe_at, signature)) return false;
  if (signature != 0x00004550) return false;  // "PE\0\0"
  // This can't wrap, because the signature just read lies within the head.
  coff_at = pe_at + 4;
  return true;
}

// The end of the furthest section's raw data, or nothing when the section
// table does not lie within `head`.
bool sections_end(std::span<const std::uint8_t> head, std::uint64_t table_at, std::uint16_t count,
                  std::uint64_t& end) {
  end = 0;
  for (std::uint16_t k = 0; k < count; ++k) {
    const std::uint64_t at = table_at + std::uint64_t{k} * kSectionHeaderSize;
    std::uint32_t raw_size = 0, raw_at = 0;
    if (!read32(head, at + 16, raw_size) || !read32(head, at + 20, raw_at)) return false;
    // A section without raw data occupies no file bytes, so its offset is ignored. The sum is
    // formed in 64 bits and can't wrap.
    if (raw_size != 0) end = std::max(end, std::uint64_t{raw_at} + raw_size);
  }
  return true;
}

}  // namespace

AppendedEnd appended_end(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  std::uint32_t coff_at = 0;
  if (!find_pe_header(head, coff_at)) return {file_size, {}};

  std::uint16_t section_count = 0, optional_size = 0, magic = 0;
  const std::uint64_t optional_at = std::uint64_t{coff_at} + kCoffHeaderSize;
  if (!read16(head, coff_at + 2, section_count) || !read16(head, coff_at + 16, optional_size) ||
      !read16(head, optional_at, magic))
    return {0, "its PE header is cut short"};
  std::uint64_t directories_at = 0;
  if (magic == kPe32Magic) {
    directories_at = optional_at + 96;
  } else if (magic == kPe32PlusMagic) {
    directories_at = optional_at + 112;
  } else {
    return {0, "its optional header is of an unknown kind"};
  }
  std::uint32_t directory_count = 0;
  // The directory count is the four bytes just before the first directory entry, in both kinds of
  // header.
  if (!read32(head, directories_at - 4, directory_count)) return {0, "its optional header is cut short"};
  // With the PE header at 0x80, the optional header starts at 0x98, the PE32+ directories at 0x108
  // and this entry at 0x128.
  const std::uint64_t entry_at = directories_at + kSecurityDirectory * 8;
  // A header too short for the entry, or one that lists fewer directories,
  // has no certificate table.
  if (directory_count <= kSecurityDirectory || entry_at + 8 > optional_at + optional_size) return {file_size, {}};

  std::uint32_t table_at = 0, table_size = 0;
  if (!read32(head, entry_at, table_at) || !read32(head, entry_at + 4, table_size))
    return {0, "its optional header is cut short"};
  // Only both fields being zero means unsigned; a single zero goes on and is refused as damaged
  // below.
  if (table_at == 0 && table_size == 0) return {file_size, {}};

  std::uint64_t image_end = 0;
  // The section table follows the optional header's declared size, not a fixed one.
  if (!sections_end(head, optional_at + optional_size, section_count, image_end))
    return {0, "its section table is cut short"};
  if (table_at == 0 || table_size < kCertificateHeaderSize) return {0, "its certificate table entry is damaged"};
  if (table_at % kCertificateAlignment != 0) return {0, "its certificate table is not aligned to 8 bytes"};
  // Added in 64 bits: 0x1000 + 0xFFFFF008 gives 0x100000008, which 32 bits would cut to 8.
  if (std::uint64_t{table_at} + table_size != file_size)
    return {0, "its certificate table does not end at the end of the file"};
  // A table that starts exactly where the last section ends is accepted.
  if (table_at < image_end) return {0, "its certificate table overlaps the program's sections"};
  return {table_at, {}};
}

}  // namespace velmora::applier
