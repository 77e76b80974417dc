// Codes the compact form's sections (compact_format.h) with the LZMA SDK's
// encoder. A library of its own (velmora_compact_encoder) that only writers of
// streams link: the applier carries the decoder alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "stream/format/compact_format.h"

namespace velmora::stream {

// The LZMA choices for one section; the dictionary follows from its size.
struct LzmaSettings {
  unsigned lc = 3, lp = 0, pb = 2;
  int level = 9;
  int fast_bytes = 0;  // the encoder's fb (5..273): how long a match it takes without weighing others; 0: the level's
};

// The settings the writer uses for `section` (chosen by measurement on real
// patches).
LzmaSettings lzma_settings(Section section);

// The dictionary for a section of `plain_size` bytes: the smallest power of
// two that holds it, at least 4 KiB (the encoder's least) and at most 8 MiB.
std::uint32_t dictionary_for(std::uint64_t plain_size);

struct CodedSection {
  SectionHeader header;
  std::vector<std::uint8_t> bytes;
};

// `plain` coded with `settings`, or stored when LZMA doesn't make it smaller.
// A section of 1 MiB or more is stored without coding it in full when an
// evenly spread sample of it doesn't shrink by a fiftieth. Throws std::length_error when it holds 2^32 bytes or more, std::runtime_error
// when the encoder fails.
CodedSection encode_section(std::span<const std::uint8_t> plain, const LzmaSettings& settings);

// The compact data section (version, headers, coded bytes) of the four plain
// sections, in kSections order, each coded with lzma_settings (the largest
// on a second thread), as `version` lays it out.
std::vector<std::uint8_t> encode_compact_data(const std::array<std::span<const std::uint8_t>, kSectionCount>& plain,
                                              std::uint8_t version = kCompactVersion);

}  // namespace velmora::stream
