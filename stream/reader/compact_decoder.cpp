/*
 * Reads a compact data section in two stages: first its layout, then one section's plain bytes on
 * demand. The layout must come from the same bytes, because decoding slices them by its offsets
 * and sizes without parsing again. Parse faults and decoding damage both leave as StreamError, so
 * a caller gets a full result or an exception.
 */
#include "stream/reader/compact_decoder.h"

#include <algorithm>
#include <string>

#include "common/crc32.h"
#include "stream/format/lzma_section_decoder.h"
#include "stream/reader/stream_decoder.h"

namespace velmora::stream {
namespace {

[[noreturn]] void fail(Section section, SectionDamage damage) {
  throw StreamError(section_damage_message(section, damage));
}

}  // namespace

CompactLayout read_compact_layout(std::span<const std::uint8_t> data_section) {
  SpanSource bytes{data_section};
  const CompactLayout layout = parse_compact_layout(
      [&bytes]() -> std::optional<std::uint8_t> {
        if (bytes.bytes.empty()) return std::nullopt;
        const std::uint8_t b = bytes.bytes[0];
        bytes.take(1);
        return b;
      },
      data_section.size());
  if (layout.fault != CompactFault::none) throw StreamError(compact_fault_message(layout));
  return layout;
}

std::vector<std::uint8_t> decode_compact_section(std::span<const std::uint8_t> data_section,
                                                 const CompactLayout& layout, Section section) {
  const SectionLayout& s = layout[section];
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
    // Each step gets the coded bytes still unread and the room still wanted. A step that neither
    // reads nor writes can't make progress, so it counts as a section cut short; without that
    // check the loop would spin.
    while (plain.size() < s.header.plain_size) {
      const auto step = decoder.step(coded, s.header.plain_size - plain.size());
      if (step.damaged) fail(section, SectionDamage::fails_to_decode);
      if (step.plain.empty() && step.coded_used == 0) fail(section, SectionDamage::ends_early);
      plain.insert(plain.end(), step.plain.begin(), step.plain.end());
      coded = coded.subspan(step.coded_used);
    }
    if (!coded.empty()) fail(section, SectionDamage::coded_left_over);
  }
  // The CRC is taken over the plain bytes, so it also covers a stored section, which goes through
  // no decoder that could notice damage.
  if (crc32(plain) != s.header.crc) fail(section, SectionDamage::fails_checksum);
  return plain;
}

}  // namespace velmora::stream
