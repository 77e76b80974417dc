// The layout of a compact data section (compact_format.h): its version byte,
// its four section headers and where each section's coded bytes lie. Read in
// one place for the applier image and the tools alike, without exceptions:
// a fault comes back in the layout, with the one message both report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/format/compact_format.h"

namespace velmora::stream {

// One section as the layout gives it.
struct SectionLayout {
  SectionHeader header;
  std::uint64_t coded_offset = 0;  // where its coded bytes start in the data section
};

// Why a compact data section's layout is refused.
enum class CompactFault : std::uint8_t {
  none,
  unknown_version,     // a version byte this reader doesn't know
  malformed_header,    // a header cut off, or a varint in it malformed
  unsound_header,      // a header outside the applier's bounds (section_header_fault)
  sections_dont_fill,  // the coded sizes don't end at the data section's end
};

struct CompactLayout {
  std::uint8_t version = 0;
  std::array<SectionLayout, kSectionCount> sections{};
  std::uint64_t headers_size = 0;  // the version byte and the four headers
  CompactFault fault = CompactFault::none;
  Section faulty = Section::codes;  // the section whose header is at fault
  std::string_view unsound;         // what section_header_fault found

  const SectionLayout& operator[](Section s) const { return sections[static_cast<std::size_t>(s)]; }
};

// Reads the layout of a compact data section of `data_length` bytes through
// `next_byte` (returns std::optional<std::uint8_t>, nothing at the end of the
// input), which it calls for the version byte and the headers only. The
// layout's fault says what is wrong, if anything; the rest of it is valid
// only without one.
template <class NextByte>
CompactLayout parse_compact_layout(NextByte&& next_byte, std::uint64_t data_length) {
  CompactLayout layout;
  std::uint64_t read = 0;
  const auto counted = [&]() -> std::optional<std::uint8_t> {
    const std::optional<std::uint8_t> b = next_byte();
    read += b.has_value();
    return b;
  };
  const std::optional<std::uint8_t> version = counted();
  if (!version) {
    layout.fault = CompactFault::sections_dont_fill;
    return layout;
  }
  layout.version = *version;
  if (!is_compact_version(layout.version)) {
    layout.fault = CompactFault::unknown_version;
    return layout;
  }
  for (const Section s : kSections) {
    layout.faulty = s;
    const std::optional<SectionHeader> header = read_section_header(counted, layout.version);
    if (!header) {
      layout.fault = CompactFault::malformed_header;
      return layout;
    }
    layout.unsound = section_header_fault(*header);
    if (!layout.unsound.empty()) {
      layout.fault = CompactFault::unsound_header;
      return layout;
    }
    layout.sections[static_cast<std::size_t>(s)].header = *header;
  }
  layout.headers_size = read;
  std::uint64_t offset = read;
  for (SectionLayout& s : layout.sections) {
    s.coded_offset = offset;
    offset += s.header.coded_size;
  }
  if (offset != data_length) layout.fault = CompactFault::sections_dont_fill;
  return layout;
}

// What is wrong with a section's bytes, found as they are decoded and read.
// Its message reads "patch file damaged: <section> section <text>".
enum class SectionDamage : std::uint8_t {
  fails_to_decode,     // its coded bytes are no LZMA stream
  ends_early,          // its coded bytes end before its plain size
  read_past_end,       // its commands read past its plain size
  unread_bytes,        // its commands leave bytes unread
  coded_left_over,     // coded bytes follow its plain size
  fails_checksum,      // its plain bytes don't match its CRC-32
  malformed_zero_run,  // a run of zeros in the differences is malformed
};

// The text of `damage`: "fails to decode", "ends early", "read past its
// end", "holds bytes its commands never read", "has coded bytes left over",
// "fails its checksum", "holds a malformed run of zeros".
std::string_view section_damage_text(SectionDamage damage);

// The whole message: "patch file damaged: <section> section <text>".
std::string section_damage_message(Section section, SectionDamage damage);

// The message for the layout's fault as a format, the applier's kind ("%s"
// for each text in order, "%d" for the number), and what fills it.
struct FaultFormat {
  std::string_view format;  // empty without a fault
  std::string_view text;    // the section's name
  std::string_view detail;  // what section_header_fault found
  std::uint32_t number = 0; // the unknown version
};
FaultFormat compact_fault_format(const CompactLayout& layout);

// The same message written out, as the applier prints it and the tools
// report it: "unsupported compact patch version 3", "patch file
// damaged: operands section header", "patch file damaged: differences
// section header: dictionary above 8 MiB", "patch file damaged: its sections
// don't fill the data section". Empty without a fault.
std::string compact_fault_message(const CompactLayout& layout);

}  // namespace velmora::stream
