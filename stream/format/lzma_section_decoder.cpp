#include <LzmaDec.h>

#include <algorithm>

#include "stream/format/lzma_section_decoder.h"

namespace velmora::stream {
namespace {

// The decoder's memory comes from operator new: running out of it ends the
// way the program handles that everywhere else.
void* lzma_alloc(void*, std::size_t size) { return size == 0 ? nullptr : ::operator new(size); }
void lzma_free(void*, void* address) { ::operator delete(address); }
ISzAlloc g_alloc{lzma_alloc, lzma_free};

}  // namespace

// Frees what the decoder holds however far its allocation got: an
// allocation that throws leaves the earlier one behind in `dec`.
struct LzmaSectionDecoder::State {
  State() { LzmaDec_Construct(&dec); }
  ~State() { LzmaDec_Free(&dec, &g_alloc); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  CLzmaDec dec;
};

LzmaSectionDecoder::LzmaSectionDecoder(const SectionHeader& header) : state_(std::make_unique<State>()) {
  // The decoder never looks back past the section's start: a section
  // smaller than its dictionary needs no more room than its own size.
  std::array<std::uint8_t, kLzmaPropsSize> props = header.props;
  const std::uint32_t dictionary = read_le32(std::span(props).subspan<1, 4>());
  const auto room = le32_bytes(std::max<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(dictionary, header.plain_size)), 1u << 12));
  std::copy(room.begin(), room.end(), props.begin() + 1);
  // Allocation goes through operator new, which reports running out of
  // memory; what else can fail is properties that section_header_fault
  // refuses, and a decoder without its buffers only reports damage.
  allocated_ = LzmaDec_Allocate(&state_->dec, props.data(), kLzmaPropsSize, &g_alloc) == SZ_OK;
  if (allocated_) LzmaDec_Init(&state_->dec);
}

LzmaSectionDecoder::~LzmaSectionDecoder() = default;

LzmaSectionDecoder::Step LzmaSectionDecoder::step(std::span<const std::uint8_t> coded, std::uint64_t plain_wanted) {
  if (!allocated_) {
    Step broken;
    broken.damaged = true;
    return broken;
  }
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

}  // namespace velmora::stream
