/*
 * Splits a compact data section into its coded sections and turns one of them back into plain
 * bytes. The layout must be read first: it checks the headers and works out where each section's
 * coded bytes start, and decoding relies on those offsets. Decoding copies stored bytes or runs
 * the LZMA decoder step by step, then checks the CRC. Faults found on the way are thrown as
 * StreamError.
 */
#include "stream/compact_decoder.h"

#include <algorithm>
#include <string>

#include "common/crc32.h"
#include "stream/stream_decoder.h"

namespace velmora::stream {
namespace {

[[noreturn]] void fail(std::string_view what) { throw StreamError("compact stream: " + std::string(what)); }

}  // namespace

CompactLayout read_compact_layout(std::span<const std::uint8_t> data_section) {
  std::size_t pos = 0;
  // Hands out one byte at a time and nullopt at the end, so a header cut short is reported as
  // malformed instead of being read past the data.
  const auto next = [&]() -> std::optional<std::uint8_t> {
    if (pos == data_section.size()) return std::nullopt;
    return data_section[pos++];
  };
  CompactLayout layout;
  const auto version = next();
  if (!version) fail("the data section is empty");
  layout.version = *version;
  if (layout.version != kCompactVersion) fail("unknown version " + std::to_string(layout.version));
  for (Section s : kSections) {
    const auto header = read_section_header(next);
    if (!header) fail("the " + std::string(section_name(s)) + " section's header is malformed");
    if (const auto fault = section_header_fault(*header); !fault.empty())
      fail("the " + std::string(section_name(s)) + " section: " + std::string(fault));
    layout.sections[static_cast<std::size_t>(s)].header = *header;
  }
  layout.headers_size = pos;
  std::uint64_t offset = pos;
  for (SectionLayout& s : layout.sections) {
    s.coded_offset = offset;
    offset += s.header.coded_size;
  }
  // Coded bytes follow the headers without gaps, so the sum must land exactly on the end; both
  // missing and trailing bytes are refused.
  if (offset != data_section.size())
    fail("the sections' coded sizes end at " + std::to_string(offset) + ", the data section at " +
         std::to_string(data_section.size()));
  return layout;
}

std::vector<std::uint8_t> decode_compact_section(std::span<const std::uint8_t> data_section,
                                                 const CompactLayout& layout, Section section) {
  const SectionLayout& s = layout[section];
  const std::string name(section_name(section));
  // Valid only if `layout` was read from this same data section.
  std::span<const std::uint8_t> coded = data_section.subspan(s.coded_offset, s.header.coded_size);
  std::vector<std::uint8_t> plain;
  if (s.header.method == Method::stored) {
    plain.assign(coded.begin(), coded.end());
  } else {
    LzmaSectionDecoder decoder(s.header);
    // The header's plain size is only a claim until the bytes decode: room
    // grows with what actually comes out.
    plain.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(s.header.plain_size, std::uint64_t{s.header.coded_size} * 16 + 4096)));
    while (plain.size() < s.header.plain_size) {
      const auto step = decoder.step(coded, s.header.plain_size - plain.size());
      if (step.damaged) fail("the " + name + " section is damaged");
      // A step that neither consumes nor produces anything would repeat forever.
      if (step.plain.empty() && step.coded_used == 0) fail("the " + name + " section ends early");
      plain.insert(plain.end(), step.plain.begin(), step.plain.end());
      coded = coded.subspan(step.coded_used);
    }
    if (!coded.empty()) fail("the " + name + " section has coded bytes left over");
  }
  // Covers stored sections too, which have no other check on their content.
  if (crc32(plain) != s.header.crc) fail("the " + name + " section is damaged (CRC mismatch)");
  return plain;
}

}  // namespace velmora::stream
