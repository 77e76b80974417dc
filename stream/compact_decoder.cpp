#include "stream/compact_decoder.h"

#include <LzmaDec.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "common/crc32.h"
#include "stream/stream_decoder.h"

namespace velmora::stream {
namespace {

void* lzma_alloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void lzma_free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc{lzma_alloc, lzma_free};

[[noreturn]] void fail(std::string_view what) { throw StreamError("compact stream: " + std::string(what)); }

}  // namespace

struct LzmaSectionDecoder::State {
  CLzmaDec dec;
};

LzmaSectionDecoder::LzmaSectionDecoder(const SectionHeader& header) : state_(std::make_unique<State>()) {
  // The decoder never looks back past the section's start: a section
  // smaller than its dictionary needs no more room than its own size.
  std::array<std::uint8_t, kLzmaPropsSize> props = header.props;
  const std::uint32_t dictionary = read_le32(std::span(props).subspan<1, 4>());
  const auto room = le32_bytes(std::max<std::uint32_t>(std::min(dictionary, header.plain_size), 1u << 12));
  std::copy(room.begin(), room.end(), props.begin() + 1);
  LzmaDec_Construct(&state_->dec);
  if (LzmaDec_Allocate(&state_->dec, props.data(), kLzmaPropsSize, &g_alloc) != SZ_OK) throw std::bad_alloc();
  LzmaDec_Init(&state_->dec);
}

LzmaSectionDecoder::~LzmaSectionDecoder() { LzmaDec_Free(&state_->dec, &g_alloc); }

LzmaSectionDecoder::Step LzmaSectionDecoder::step(std::span<const std::uint8_t> coded, std::uint64_t plain_wanted) {
  CLzmaDec& d = state_->dec;
  if (d.dicPos == d.dicBufSize) d.dicPos = 0;  // the dictionary buffer wraps once read
  const SizeT start = d.dicPos;
  const SizeT limit = start + static_cast<SizeT>(std::min<std::uint64_t>(plain_wanted, d.dicBufSize - start));
  SizeT used = coded.size();
  ELzmaStatus status{};
  // The decoder takes a pointer even when no bytes are left: never a null one.
  static const Byte kNone = 0;
  const Byte* source = coded.empty() ? &kNone : coded.data();
  const SRes result = LzmaDec_DecodeToDic(&d, limit, source, &used, LZMA_FINISH_ANY, &status);
  Step s;
  s.plain = std::span<const std::uint8_t>(d.dic + start, d.dicPos - start);
  s.coded_used = used;
  // A section ends by its plain size, never by an end mark.
  s.damaged = result != SZ_OK || status == LZMA_STATUS_FINISHED_WITH_MARK;
  return s;
}

CompactLayout read_compact_layout(std::span<const std::uint8_t> data_section) {
  std::size_t pos = 0;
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
  if (offset != data_section.size())
    fail("the sections' coded sizes end at " + std::to_string(offset) + ", the data section at " +
         std::to_string(data_section.size()));
  return layout;
}

std::vector<std::uint8_t> decode_compact_section(std::span<const std::uint8_t> data_section,
                                                 const CompactLayout& layout, Section section) {
  const SectionLayout& s = layout[section];
  const std::string name(section_name(section));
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
      if (step.plain.empty() && step.coded_used == 0) fail("the " + name + " section ends early");
      plain.insert(plain.end(), step.plain.begin(), step.plain.end());
      coded = coded.subspan(step.coded_used);
    }
    if (!coded.empty()) fail("the " + name + " section has coded bytes left over");
  }
  if (crc32(plain) != s.header.crc) fail("the " + name + " section is damaged (CRC mismatch)");
  return plain;
}

}  // namespace velmora::stream
