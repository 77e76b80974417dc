// The price list: what each data command costs in a patch stream, in bytes
// of the command section plus the data section, built on the stream's own
// count forms and split pieces (stream/format/stream_format.h). The diff engine
// decides every choice by these prices, and the benchmark and listing report
// sizes with them.
#pragma once

#include <cstdint>

#include "stream/format/stream_format.h"

namespace velmora::composer::diff {

// Code and count bytes of one counted command carrying `count` (0..65,794;
// 0 is no command).
constexpr std::uint64_t counted_header(std::uint64_t count) {
  return count == 0 ? 0 : stream::counted_command_size(static_cast<std::uint32_t>(count));
}

// Code and count bytes of a run of `length` split into pieces of `piece`.
constexpr std::uint64_t run_header(std::uint64_t length, std::uint64_t piece) {
  return (length / piece) * 3 + counted_header(length % piece);
}

// Stream bytes of a copy of `length` bytes at the cursor.
constexpr std::uint64_t copy_cost(std::uint64_t length) { return run_header(length, stream::kCopyPiece); }

// Stream bytes of an insert or replace of `length` literal bytes.
constexpr std::uint64_t literal_cost(std::uint64_t length) {
  return run_header(length, stream::kLiteralPiece) + length;
}

// Stream bytes of one seek over `distance` bytes in either direction.
constexpr std::uint64_t seek_cost(std::int64_t distance) {
  const std::uint64_t d = distance < 0 ? static_cast<std::uint64_t>(-distance) : static_cast<std::uint64_t>(distance);
  return d == 0 ? 0 : d >= stream::kFarSeek ? stream::kFarSeekSize : counted_header(d);
}

// What growing a copy run from `length` to `length + 1` bytes adds.
constexpr std::uint64_t copy_step(std::uint64_t length) { return copy_cost(length + 1) - copy_cost(length); }

// What growing a literal run from `length` to `length + 1` bytes adds,
// the literal byte included.
constexpr std::uint64_t literal_step(std::uint64_t length) {
  return literal_cost(length + 1) - literal_cost(length);
}

static_assert(copy_cost(65'535) == 3 && copy_cost(65'536) == 4 && copy_cost(65'535 + 3) == 5);
static_assert(literal_cost(67'280) == 3 + 3 + 67'280);
static_assert(seek_cost(-65'535) == 3 && seek_cost(65'536) == 5 && seek_cost(2) == 1);

}  // namespace velmora::composer::diff
