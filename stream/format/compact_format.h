// The compact form of a patch stream: the same commands as the written form
// (stream_format.h), carried in four separately coded sections. The one place
// that knows the compact form's bytes.
//
// Layout of a compact stream (the trailer as in the written form):
//   command section   exactly 1 byte, kCompactMark (a code the written form
//                     never uses, so an applier without the compact form
//                     stops with "unknown patch command")
//   data section      byte kCompactVersion, then a header per section in the
//                     order codes, operands, differences, literals, then the
//                     four sections' coded bytes in that order; nothing after
//   section header    varint plain size, varint coded size, u32 LE CRC-32 of
//                     the plain bytes (common/crc32.h), byte method, and for
//                     LZMA its 5 property bytes (lc/lp/pb byte, dictionary
//                     size u32 LE)
//   varint            LEB128: 7 bits a byte, lowest first, high bit = more;
//                     at most 5 bytes and below 2^32
//
// Plain sections:
//   codes        one code per command in execution order (the written form's
//                codes plus the `add` group 0x20..0x23), the last one `end`
//   operands     every operand but literal and difference bytes, in command
//                order, in the written form's encodings
//   differences  the bytes of `add` commands, in command order, with runs
//                of zeros coded (see "Zero runs" below)
//   literals     the literal bytes of inserts and replaces, in command order
//
// add (count k): each of k target bytes is the next source byte plus the
// next difference byte, mod 256; the source advances by k, like a copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stream/format/stream_format.h"

namespace velmora::stream {

inline constexpr std::uint8_t kCompactMark = 0xC5;
inline constexpr std::uint8_t kCompactVersion = 1;
// Revision 2: whole trees and files of any size (see "Revision 2" below).
inline constexpr std::uint8_t kCompactVersion2 = 2;

// Whether `version` is a data section version this reader knows.
constexpr bool is_compact_version(std::uint8_t version) {
  return version == kCompactVersion || version == kCompactVersion2;
}

// Whether a command section of this content marks a compact stream.
constexpr bool is_compact_mark(std::span<const std::uint8_t> command_section) {
  return command_section.size() == 1 && command_section[0] == kCompactMark;
}

// ---- The add group -------------------------------------------------------------

// The compact-only edit group: add1, add2, addshort, addlong.
inline constexpr std::uint8_t kAddGroup = 0x20;
// Codes below this value are valid in the compact form.
inline constexpr std::uint8_t kCompactCommandCount = kAddGroup + 4;

// Whether `code` is one of the add group's four codes.
constexpr bool is_add_code(std::uint8_t code) { return code >= kAddGroup && code < kCompactCommandCount; }

// The count form of an add code. Precondition: is_add_code(code).
constexpr CountForm add_form(std::uint8_t code) { return static_cast<CountForm>(code - kAddGroup); }

// The add code carrying `count` (1..65,794) in its fitting form.
constexpr std::uint8_t add_code(std::uint32_t count) {
  return static_cast<std::uint8_t>(kAddGroup + static_cast<std::uint8_t>(count_form(count)));
}

// A command's name in the compact form: the written form's names plus
// add1, add2, addshort and addlong, revision 2's removefile and setmode, and
// codemap and addcode; "unknown" for any other code.
std::string_view compact_command_name(std::uint8_t code);

// ---- Sections ----------------------------------------------------------------------

// The four sections, in the order of their headers and coded bytes.
enum class Section : std::uint8_t { codes = 0, operands = 1, differences = 2, literals = 3 };
inline constexpr std::size_t kSectionCount = 4;
inline constexpr std::array<Section, kSectionCount> kSections{Section::codes, Section::operands,
                                                              Section::differences, Section::literals};

// "codes", "operands", "differences" or "literals".
std::string_view section_name(Section section);

enum class Method : std::uint8_t { stored = 0, lzma = 1 };

inline constexpr std::size_t kLzmaPropsSize = 5;  // LzmaDec's LZMA_PROPS_SIZE
// The largest dictionary a stream may ask for: bounds the applier's memory.
inline constexpr std::uint32_t kMaxDictionary = 8u << 20;
// The largest lc + lp a stream may use: bounds the decoder's probability
// tables to 28 KiB each.
inline constexpr unsigned kMaxLiteralBits = 4;

// LZMA properties, as the 5 property bytes carry them.
struct LzmaProps {
  unsigned lc = 3, lp = 0, pb = 2;
  std::uint32_t dictionary = 0;
};

// The 5 property bytes of `props` (lc 0..8, lp 0..4, pb 0..4).
std::array<std::uint8_t, kLzmaPropsSize> lzma_props_bytes(const LzmaProps& props);
// The properties the bytes carry, or nothing when lc/lp/pb are out of range.
std::optional<LzmaProps> read_lzma_props(std::span<const std::uint8_t, kLzmaPropsSize> bytes);

struct SectionHeader {
  std::uint64_t plain_size = 0;
  std::uint64_t coded_size = 0;
  std::uint32_t crc = 0;
  Method method = Method::stored;
  std::array<std::uint8_t, kLzmaPropsSize> props{};  // LZMA only
};

// Longest header: two varints (5 bytes each in revision 1, 9 in revision
// 2), the CRC, the method and the properties.
inline constexpr std::size_t kMaxSectionHeaderSize = 9 + 9 + 4 + 1 + kLzmaPropsSize;

// ---- Varints -----------------------------------------------------------------------

inline constexpr std::size_t kMaxVarintSize = 5;

// Appends the varint of `value` to `out`.
void put_varint(std::uint32_t value, std::vector<std::uint8_t>& out);

// Reads a varint of at most `most` bytes through `next_byte` (as
// read_varint). Nothing when the input ends inside it or it runs longer.
// One reader for both revisions keeps the image small.
template <class NextByte>
std::optional<std::uint64_t> read_varint_of(NextByte&& next_byte, std::size_t most) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < most; ++k) {
    const std::optional<std::uint8_t> b = next_byte();
    if (!b) return std::nullopt;
    value |= std::uint64_t{static_cast<std::uint8_t>(*b & 0x7F)} << (7 * k);
    if ((*b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Reads a varint through `next_byte` (returns std::optional<std::uint8_t>,
// nothing at the end of the input). Nothing when the input ends inside it, it
// runs past 5 bytes, or its value reaches 2^32.
template <class NextByte>
std::optional<std::uint32_t> read_varint(NextByte&& next_byte) {
  const std::optional<std::uint64_t> value = read_varint_of(next_byte, kMaxVarintSize);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Revision 2's numbers: LEB128 as above, at most 9 bytes, so below 2^63.
inline constexpr std::size_t kMaxVarint64Size = 9;
inline constexpr std::uint64_t kMaxNumber64 = (std::uint64_t{1} << 63) - 1;

// Appends the revision 2 varint of `value` (at most kMaxNumber64).
void put_varint64(std::uint64_t value, std::vector<std::uint8_t>& out);

// A revision 2 varint: at most 9 bytes.
template <class NextByte>
std::optional<std::uint64_t> read_varint64(NextByte&& next_byte) {
  return read_varint_of(next_byte, kMaxVarint64Size);
}

// ---- Zero runs -----------------------------------------------------------------
//
// The differences section codes runs of zero bytes: a 0x00 byte followed by a
// varint n stands for n + 1 zeros, and every other byte for itself. An add
// over bytes that mostly agree is mostly zeros; coded this way the section
// is a quarter of its size or less, and the coder's time goes with its size.

// The longest run one zero code stands for.
inline constexpr std::uint64_t kMaxZeroRun = std::uint64_t{UINT32_MAX} + 1;

// Appends the zero-run coding of `differences` to `out`.
void put_zero_runs(std::span<const std::uint8_t> differences, std::vector<std::uint8_t>& out);

// Bytes held in memory as the source a ZeroRunDecoder reads.
struct SpanSource {
  std::span<const std::uint8_t> bytes;
  std::span<const std::uint8_t> available() const { return bytes; }
  void take(std::size_t count) { bytes = bytes.subspan(count); }
};

// The differences a zero-run-coded byte string stands for, read piece by
// piece. `Source` gives the coded bytes: available() returns the bytes ready
// (empty at their end) and take(n) consumes n of them. Each source byte is
// read once; zeros come from one block of them, never from a buffer the size
// of the run.
template <class Source>
class ZeroRunDecoder {
 public:
  explicit ZeroRunDecoder(Source& source) : source_(source) {}

  // The next differences: a piece of a run of zeros, or the coded bytes up to
  // the next zero code. Empty at the end of the coded bytes, or when a zero
  // code's varint is malformed or cut off (then malformed() is true).
  std::span<const std::uint8_t> available() {
    if (zeros_left_ > 0)
      return std::span<const std::uint8_t>(zeros_).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(zeros_left_, zeros_.size())));
    const std::span<const std::uint8_t> coded = source_.available();
    if (coded.empty()) return {};
    if (coded[0] != 0) {
      const void* zero = std::memchr(coded.data(), 0, coded.size());
      return zero ? coded.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - coded.data())) : coded;
    }
    source_.take(1);
    const auto run = read_varint([this]() -> std::optional<std::uint8_t> {
      const std::span<const std::uint8_t> next = source_.available();
      if (next.empty()) return std::nullopt;
      const std::uint8_t b = next[0];
      source_.take(1);
      return b;
    });
    if (!run) {
      malformed_ = true;
      return {};
    }
    zeros_left_ = std::uint64_t{*run} + 1;
    return available();
  }
  // Consumes `count` differences of the piece available() returned last.
  void take(std::size_t count) {
    if (zeros_left_ > 0) {
      zeros_left_ -= count;
    } else {
      source_.take(count);
    }
  }
  // Whether a zero code was malformed.
  bool malformed() const { return malformed_; }
  // Zeros of the last run not yet taken.
  std::uint64_t zeros_left() const { return zeros_left_; }

 private:
  // Never written: not const, so that it lies in zero-filled memory and not
  // in the program file. Large enough that a long run costs few calls.
  inline static std::array<std::uint8_t, 16 * 1024> zeros_{};
  Source& source_;
  std::uint64_t zeros_left_ = 0;
  bool malformed_ = false;
};

// ---- Headers -----------------------------------------------------------------------

// Appends the header's bytes to `out`, its sizes in the varints of
// `version` (sizes of revision 1 below 2^32).
void put_section_header(const SectionHeader& header, std::vector<std::uint8_t>& out,
                        std::uint8_t version = kCompactVersion);

// Reads one section header of a data section of `version` through
// `next_byte` (as read_varint). Nothing when the input ends inside it or a
// varint is malformed; the method and properties are checked by
// section_header_fault.
template <class NextByte>
std::optional<SectionHeader> read_section_header(NextByte&& next_byte, std::uint8_t version = kCompactVersion) {
  SectionHeader h;
  // Revision 1's sizes: at most 5 bytes, below 2^32.
  const bool second = version == kCompactVersion2;
  const std::size_t most = second ? kMaxVarint64Size : kMaxVarintSize;
  const std::uint64_t limit = second ? kMaxNumber64 : UINT32_MAX;
  const auto plain = read_varint_of(next_byte, most);
  if (!plain || *plain > limit) return std::nullopt;
  const auto coded = read_varint_of(next_byte, most);
  if (!coded || *coded > limit) return std::nullopt;
  std::array<std::uint8_t, 5> rest;  // CRC and method
  for (std::uint8_t& b : rest) {
    const auto got = next_byte();
    if (!got) return std::nullopt;
    b = *got;
  }
  h.plain_size = *plain;
  h.coded_size = *coded;
  h.crc = read_le32(std::span<const std::uint8_t, 4>(rest.data(), 4));
  h.method = static_cast<Method>(rest[4]);
  if (h.method == Method::lzma) {
    for (std::uint8_t& b : h.props) {
      const auto got = next_byte();
      if (!got) return std::nullopt;
      b = *got;
    }
  }
  return h;
}

// What keeps a section header from being decoded within the applier's
// bounds, as a text ("unknown coding method", "dictionary above 8 MiB", ...),
// or an empty text when it is sound.
std::string_view section_header_fault(const SectionHeader& header);

// ---- Revision 2 ----------------------------------------------------------------
//
// Revision 2 (data section version byte 2) carries whole release trees and
// files of any size. Its sections are revision 1's but for these:
// - section header sizes are 64-bit varints (read_varint64);
// - operands: every number but a checksum is a 64-bit varint (sizes, the
//   free space, counts, seek distances), a checksum is u32 LE, and a name is
//   a varint byte length (1..kMaxLongName) followed by its UTF-8 bytes
//   (long_name_fault); data commands take their group's long code with the
//   whole run's count, unsplit, and seeks `skipfar`/`backfar`;
// - two more codes, kRemoveFile and kSetMode;
// - `opensource` may name any installation file, and a target may switch
//   sources while it is open; a source is read as it was before the commit.
// A data section of 4 GiB or more has the trailer's data length
// kLongDataLength and a command section of the mark followed by the length
// as u64 LE (kLongCommandSectionSize bytes).

// `removefile` NAME: the commit removes the installation file NAME, under
// its journal, with the files it puts in place.
inline constexpr std::uint8_t kRemoveFile = kCompactCommandCount;
// `setmode` BITS (one byte), while a target is open: kModeExecutable marks
// it executable where the system has the bit.
inline constexpr std::uint8_t kSetMode = kCompactCommandCount + 1;
inline constexpr std::uint8_t kModeExecutable = 0x01;
// Codes below this value are valid in revision 2.
inline constexpr std::uint8_t kCompact2CommandCount = kCompactCommandCount + 2;

// ---- Program-aware commands ----------------------------------------------------
//
// Both revisions carry two more codes for x86 and x86-64 programs
// (stream/code/). The applier finds the references in the old program
// itself, from its headers; only the map of where its addresses went is
// shipped:
// `codemap` MAP, while a source is open: the operands of
//   stream/code/address_map.h; the open source must be a program
//   (stream/code/program_view.h). It holds until the source is closed.
// `addcode` COUNT (a varint of at most 9 bytes, 1..2^63-1), after a
//   `codemap` on the open source: an add of COUNT bytes whose source bytes
//   are first predicted (stream/code/code_predictor.h over the COUNT bytes
//   from the source's position), its differences taken from the
//   differences section as an add's.
inline constexpr std::uint8_t kCodeMap = kCompact2CommandCount;
inline constexpr std::uint8_t kAddCode = kCompact2CommandCount + 1;

// Whether `code` is one of the two program-aware codes.
constexpr bool is_code_command(std::uint8_t code) { return code == kCodeMap || code == kAddCode; }

// Whether `code` is valid in a compact data section of `version`.
constexpr bool is_compact_code(std::uint8_t code, std::uint8_t version) {
  return code < (version == kCompactVersion2 ? kCompact2CommandCount : kCompactCommandCount) || is_code_command(code);
}

// The trailer's data length that sends the applier to the command section
// for the real one.
inline constexpr std::uint32_t kLongDataLength = 0xFFFF'FFFF;
inline constexpr std::size_t kLongCommandSectionSize = 1 + 8;

// Whether `trailer`'s lengths are those of the long form: the real data
// length is then in the command section, if it starts with the mark.
constexpr bool is_long_trailer(Trailer trailer) {
  return trailer.data_length == kLongDataLength && trailer.command_length == kLongCommandSectionSize;
}

// The data length a long form's command section carries, or nothing when it
// does not start with the mark (a stream of another form whose lengths only
// look alike).
constexpr std::optional<std::uint64_t> long_data_length(std::span<const std::uint8_t, kLongCommandSectionSize> section) {
  if (section[0] != kCompactMark) return std::nullopt;
  return std::uint64_t{read_le32(section.subspan<1, 4>())} | std::uint64_t{read_le32(section.subspan<5, 4>())} << 32;
}

// Names in revision 2: at most this many bytes in all, and in each
// component between separators.
inline constexpr std::size_t kMaxLongName = 4096;
inline constexpr std::size_t kMaxNameComponent = 255;

// What keeps `name` from being a revision 2 name besides name_fault: its
// length, a component's length, a NUL byte, or bytes that are no UTF-8.
enum class LongNameFault { none, too_long, component_too_long, nul, not_utf8 };
LongNameFault long_name_fault(std::string_view name);

}  // namespace velmora::stream
