// Reads the compact form (compact_format.h) in full, for the tools: the
// layout of a compact data section and one section's plain bytes, each
// refused with a StreamError. Both stand on what the applier reads with
// (compact_layout.h, lzma_section_decoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream/format/compact_format.h"
#include "stream/format/compact_layout.h"

namespace velmora::stream {

// The layout of a compact data section (parse_compact_layout). Throws
// velmora::stream::StreamError with the fault's message (compact_fault_message) when
// the version is unknown, a header is malformed or out of bounds, or the
// coded bytes don't end exactly at the data section's end.
CompactLayout read_compact_layout(std::span<const std::uint8_t> data_section);

// The plain bytes of `section`, decoded in full from `data_section` (whose
// layout is `layout`). Throws velmora::stream::StreamError when its coded bytes are
// damaged: an LZMA error, too few or too many coded bytes, or a CRC mismatch.
std::vector<std::uint8_t> decode_compact_section(std::span<const std::uint8_t> data_section,
                                                 const CompactLayout& layout, Section section);

}  // namespace velmora::stream
