#include "stream/writer/compact_encoder.h"

#include <LzmaEnc.h>

#include <bit>
#include <cstdlib>
#include <stdexcept>

#include "common/crc32.h"
#include "common/in_parallel.h"
#include "stream/writer/stream_writer.h"

namespace velmora::stream {
namespace {

void* lzma_alloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void lzma_free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc{lzma_alloc, lzma_free};

constexpr std::uint32_t kMinDictionary = 1u << 12;

// LZMA output can exceed its input a little on incompressible data.
std::size_t coded_bound(std::size_t plain) { return plain + plain / 3 + 256; }

// A large section is first tried on a sample of it: evenly spread pieces,
// coded as one. A sample that doesn't shrink by a fiftieth (new bytes that
// are random, or already compressed) means the whole section is stored
// without coding it, which would take seconds and a dictionary's tables for
// nothing.
constexpr std::size_t kSampledFrom = std::size_t{1} << 20;
constexpr std::size_t kSamplePiece = std::size_t{32} << 10;
constexpr std::size_t kSamplePieces = 8;

std::size_t lzma_coded_size(std::span<const std::uint8_t> plain, const LzmaSettings& settings,
                            std::vector<std::uint8_t>& out, std::array<std::uint8_t, kLzmaPropsSize>& props_bytes) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = settings.level;
  if (settings.fast_bytes != 0) props.fb = settings.fast_bytes;
  props.dictSize = dictionary_for(plain.size());
  props.reduceSize = static_cast<UInt32>(plain.size());
  props.lc = static_cast<int>(settings.lc);
  props.lp = static_cast<int>(settings.lp);
  props.pb = static_cast<int>(settings.pb);
  props.writeEndMark = 0;
  props.numThreads = 1;
  out.resize(coded_bound(plain.size()));
  SizeT coded_size = out.size();
  SizeT props_size = kLzmaPropsSize;
  const SRes r = LzmaEncode(out.data(), &coded_size, plain.data(), plain.size(), &props, props_bytes.data(),
                            &props_size, 0, nullptr, &g_alloc, &g_alloc);
  if (r != SZ_OK || props_size != kLzmaPropsSize) throw std::runtime_error("LZMA encoder failed");
  return coded_size;
}

bool sample_shrinks(std::span<const std::uint8_t> plain, const LzmaSettings& settings) {
  if (plain.size() < kSampledFrom) return true;
  std::vector<std::uint8_t> sample;
  sample.reserve(kSamplePiece * kSamplePieces);
  const std::size_t step = (plain.size() - kSamplePiece) / (kSamplePieces - 1);
  for (std::size_t k = 0; k < kSamplePieces; ++k) {
    const auto piece = plain.subspan(k * step, kSamplePiece);
    sample.insert(sample.end(), piece.begin(), piece.end());
  }
  std::vector<std::uint8_t> coded;
  std::array<std::uint8_t, kLzmaPropsSize> props{};
  return lzma_coded_size(sample, settings, coded, props) < sample.size() - sample.size() / 50;
}

}  // namespace

LzmaSettings lzma_settings(Section section) {
  // Measured on written streams of three real update pairs (a WebAssembly
  // module, an x86-64 program, a JSON file), split into sections: pb = 0 wins
  // on every section (no stream data is aligned), operands gain a little from
  // one bit of the previous byte, codes and literals from none. Differences
  // (their zero runs coded, no alignment) gain 1% from two bits of the
  // previous byte (a run's length follows a zero), and 2% on a rebuilt
  // x86-64 program from weighing matches up to 128 bytes long before taking
  // one; the other sections gain nothing from either.
  switch (section) {
    case Section::codes: return {.lc = 0, .lp = 0, .pb = 0};
    case Section::operands: return {.lc = 1, .lp = 0, .pb = 0};
    case Section::differences: return {.lc = 2, .lp = 0, .pb = 0, .level = 9, .fast_bytes = 128};
    case Section::literals: return {.lc = 0, .lp = 0, .pb = 0};
  }
  return {};
}

std::uint32_t dictionary_for(std::uint64_t plain_size) {
  if (plain_size >= kMaxDictionary) return kMaxDictionary;
  return std::max(kMinDictionary, static_cast<std::uint32_t>(std::bit_ceil(plain_size)));
}

CodedSection encode_section(std::span<const std::uint8_t> plain, const LzmaSettings& settings) {
  if (plain.size() > UINT32_MAX) throw std::length_error("a compact section of 4 GiB or more");
  CodedSection out;
  out.header.plain_size = static_cast<std::uint32_t>(plain.size());
  out.header.crc = crc32(plain);
  if (!plain.empty() && sample_shrinks(plain, settings)) {
    const std::size_t coded_size = lzma_coded_size(plain, settings, out.bytes, out.header.props);
    if (coded_size < plain.size()) {
      out.bytes.resize(coded_size);
      out.header.method = Method::lzma;
      out.header.coded_size = static_cast<std::uint32_t>(coded_size);
      return out;
    }
  }
  out.bytes.assign(plain.begin(), plain.end());
  out.header.method = Method::stored;
  out.header.props = {};
  out.header.coded_size = out.header.plain_size;
  return out;
}

std::vector<std::uint8_t> encode_compact_data(const std::array<std::span<const std::uint8_t>, kSectionCount>& plain,
                                              std::uint8_t version) {
  // The largest section codes on a second thread while this one codes the
  // rest: on a program's update the differences take most of the coding time.
  std::size_t largest = 0;
  for (std::size_t k = 1; k < kSectionCount; ++k)
    if (plain[k].size() > plain[largest].size()) largest = k;
  std::array<CodedSection, kSectionCount> coded;
  const auto code = [&](std::size_t k) { coded[k] = encode_section(plain[k], lzma_settings(kSections[k])); };
  in_parallel(
      [&] {
        for (std::size_t k = 0; k < kSectionCount; ++k)
          if (k != largest) code(k);
      },
      [&] { code(largest); });
  std::vector<std::uint8_t> data{version};
  for (const CodedSection& c : coded) put_section_header(c.header, data, version);
  for (const CodedSection& c : coded) data.insert(data.end(), c.bytes.begin(), c.bytes.end());
  return data;
}

std::vector<std::uint8_t> StreamWriter::finish_compact() const {
  const std::vector<std::uint8_t> zero_runs = differences_section();
  const std::array<std::span<const std::uint8_t>, stream::kSectionCount> plain{commands_, operands_, zero_runs,
                                                                              literals_};
  const bool second = encoding_ == Encoding::compact2;
  std::vector<std::uint8_t> out =
      stream::encode_compact_data(plain, second ? stream::kCompactVersion2 : stream::kCompactVersion);
  const std::uint64_t data_length = out.size();
  out.push_back(stream::kCompactMark);
  if (data_length < stream::kLongDataLength) {
    const auto trailer = stream::trailer_bytes({1, static_cast<std::uint32_t>(data_length)});
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }
  if (!second) throw std::length_error("a stream section of 4 GiB or more");
  // The real length follows the mark; the trailer sends the applier there.
  const auto low = stream::le32_bytes(static_cast<std::uint32_t>(data_length));
  const auto high = stream::le32_bytes(static_cast<std::uint32_t>(data_length >> 32));
  out.insert(out.end(), low.begin(), low.end());
  out.insert(out.end(), high.begin(), high.end());
  const auto trailer = stream::trailer_bytes({static_cast<std::uint32_t>(stream::kLongCommandSectionSize), stream::kLongDataLength});
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace velmora::stream
