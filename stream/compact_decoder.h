// Reads the compact form (compact_format.h): the layout of a compact data
// section, one section's plain bytes in full, and the streaming LZMA decoder
// that the applier runs on each section as it reads it. Only the decoder of
// the LZMA SDK is linked here; the encoder lives in compact_encoder.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "stream/compact_format.h"

namespace velmora::stream {

// One section as the layout gives it.
struct SectionLayout {
  SectionHeader header;
  std::uint64_t coded_offset = 0;  // where its coded bytes start in the data section
};

struct CompactLayout {
  std::uint8_t version = 0;
  std::array<SectionLayout, kSectionCount> sections;
  std::uint64_t headers_size = 0;  // the version byte and the four headers

  const SectionLayout& operator[](Section s) const { return sections[static_cast<std::size_t>(s)]; }
};

// The layout of a compact data section. Throws velmora::StreamError with a
// clear text when the version is unknown, a header is malformed or out of
// bounds (section_header_fault), or the coded bytes don't end exactly at the
// data section's end.
CompactLayout read_compact_layout(std::span<const std::uint8_t> data_section);

// The plain bytes of `section`, decoded in full from `data_section` (whose
// layout is `layout`). Throws velmora::StreamError when its coded bytes are
// damaged: an LZMA error, too few or too many coded bytes, or a CRC mismatch.
std::vector<std::uint8_t> decode_compact_section(std::span<const std::uint8_t> data_section,
                                                 const CompactLayout& layout, Section section);

// Streaming LZMA decoder of one section, with its own dictionary (the size
// the properties give) and nothing else but its probability tables.
class LzmaSectionDecoder {
 public:
  // Allocates the decoder for `header` (method LZMA, header sound by
  // section_header_fault; else every step reports damage). Memory comes
  // from operator new (std::bad_alloc when it runs out).
  explicit LzmaSectionDecoder(const SectionHeader& header);
  ~LzmaSectionDecoder();
  LzmaSectionDecoder(const LzmaSectionDecoder&) = delete;
  LzmaSectionDecoder& operator=(const LzmaSectionDecoder&) = delete;

  struct Step {
    std::span<const std::uint8_t> plain;  // decoded bytes, valid until the next step
    std::size_t coded_used = 0;           // bytes of `coded` consumed
    bool damaged = false;                 // the coded bytes are no LZMA stream
  };
  // Decodes from `coded` (the next coded bytes; may be empty at the end of
  // the section) at most `plain_wanted` bytes, stopping at the end of the
  // dictionary buffer.
  Step step(std::span<const std::uint8_t> coded, std::uint64_t plain_wanted);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool allocated_ = false;
};

}  // namespace velmora::stream
