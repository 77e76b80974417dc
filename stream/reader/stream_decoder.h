// Reads a patch stream back into its commands: the listing and the checks of
// `mkpatch list`, the composer's own verification and the tests all read
// streams through this one decoder.
//
// A compact stream (compact_format.h) is decoded in full and read as its
// written twin: `data` holds each command's operands followed by its literal
// or difference bytes, as the written form lays out literals, so that the
// listing and the checks read both forms alike; `compact` gives each
// section's sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <array>
#include <optional>

#include "stream/format/compact_format.h"
#include "stream/format/stream_format.h"

namespace velmora::stream {

// A stream that can't be read: its trailer, sections or operands don't fit.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One command with its operands as decoded. Kept small: a stream may hold
// millions of data commands, and only control commands and far seeks carry
// strings or longs.
struct DecodedCommand {
  struct Operands {
    std::vector<std::string> strings;
    std::vector<std::uint64_t> longs;
  };
  std::uint8_t code = 0;
  std::uint64_t count = 0;           // counted commands and far seeks: the count; findsource: the number of names
  std::uint64_t data_offset = 0;     // where its operands start in the data section
  std::uint64_t literal_offset = 0;  // inserts, replaces and adds: where their bytes start in the data section
  std::unique_ptr<Operands> operands;

  // String operands, in stream order (none for most data commands).
  const std::vector<std::string>& strings() const;
  // Number operands (sizes, checksums, distances; setmode's bits), in
  // stream order.
  const std::vector<std::uint64_t>& longs() const;
};

// One section of a compact stream as it was carried.
struct CompactSectionSize {
  std::uint64_t plain = 0;
  std::uint64_t coded = 0;
  stream::Method method = stream::Method::stored;
};

struct DecodedStream {
  std::uint64_t image_size = 0;  // bytes before the data section
  // A compact stream's data section version (stream::kCompactVersion or
  // kCompactVersion2); 0 for the written form. The twin's operands are in
  // that version's encodings.
  std::uint8_t version = 0;
  // A compact stream's sections, in stream::kSections order; nothing for
  // the written form. `data` is then the written twin (see above).
  std::optional<std::array<CompactSectionSize, stream::kSectionCount>> compact;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> command_section;
  std::vector<DecodedCommand> commands;  // up to and including the first `end`
  std::uint64_t data_read = 0;           // data bytes the commands take
};

// The stream appended to a patch program (image, data, commands, trailer), in
// either form. Throws StreamError when the trailer's lengths don't fit the
// file, a code is unknown, an operand runs past the data section, or no `end`
// is reached; for the compact form also when a section can't be decoded
// (stream/reader/compact_decoder.h) or holds more bytes than its commands read.
DecodedStream decode_program(std::span<const std::uint8_t> program);

// The written stream made of the two sections.
DecodedStream decode_sections(std::span<const std::uint8_t> data, std::span<const std::uint8_t> commands);

// What a compact stream's written twin holds in its data: every data byte
// (whole), or the operands only (operands_only: the literal and difference
// bytes are checked and counted but not copied; a check of the rules needs
// none of them, and a large file's adds expand to most of its size).
enum class TwinData : std::uint8_t { whole, operands_only };

// The compact stream of `version` made of its four plain sections (the
// differences with their zero runs coded, as the section carries them), as
// its written twin (`compact` left empty), its data as `twin_data` says.
// Throws StreamError as decode_program, and when a run of zeros is
// malformed.
DecodedStream decode_compact_sections(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> operands,
                                      std::span<const std::uint8_t> differences,
                                      std::span<const std::uint8_t> literals,
                                      std::uint8_t version = stream::kCompactVersion,
                                      TwinData twin_data = TwinData::whole);

// Which group of data commands a code belongs to (add: the compact form's).
enum class DataKind { none, insert, copy, skip, back, replace, add };
DataKind data_kind(std::uint8_t code);

// Seeks (skip, back and the far moves) as signed distances; 0 for others.
std::int64_t seek_distance(const DecodedCommand& command);

}  // namespace velmora::stream
