// The streaming LZMA decoder of one compact section (compact_format.h), which
// the applier runs on each section as it reads it and the tools on a whole
// section. Only the decoder of the LZMA SDK is linked here; the encoder
// lives in compact_encoder.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "stream/format/compact_format.h"

namespace velmora::stream {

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
