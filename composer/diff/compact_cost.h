// The compact form's price list: an estimate of what each data command costs
// once its sections are LZMA-coded, in bits. Codes and operands land in
// sections of their own where they repeat a lot; a difference byte of zero
// is nearly free (runs of them are coded as one), a non-zero one costs about what a repeated small number
// does, and a literal byte about its file's order-0 entropy. The compact
// diff decides every choice by these prices; they are estimates, not the
// exact sizes the written form's price list gives (composer/diff/delta_cost.h).
#pragma once

#include <cstdint>
#include <span>

#include "stream/format/stream_format.h"

namespace velmora::composer::diff::compact {

inline constexpr double kCodeBits = 3.0;             // one code: few kinds, in long repeated patterns
inline constexpr double kOperandByteBits = 6.0;      // one byte of a count or distance operand
// A difference byte of zero, inside runs of zeros: the section codes a run
// in a byte or two whatever its length, so a zero costs next to nothing and
// only a very long run is cheaper as a copy.
inline constexpr double kZeroDifferenceBits = 0.05;
inline constexpr double kDifferenceBits = 5.0;       // a non-zero difference byte: repeated small numbers

// Bits of one counted command (code and count operand) for `count` bytes,
// split pieces included.
constexpr double counted_bits(std::uint64_t count) {
  if (count == 0) return 0;
  const std::uint64_t pieces = count / stream::kCopyPiece;
  const std::uint64_t rest = count % stream::kCopyPiece;
  const double piece_bits = kCodeBits + 2 * kOperandByteBits;
  const double rest_bits =
      rest == 0 ? 0 : kCodeBits + kOperandByteBits * static_cast<double>(stream::count_operand_size(stream::count_form(static_cast<std::uint32_t>(rest))));
  return static_cast<double>(pieces) * piece_bits + rest_bits;
}

// Bits of one seek over `distance` bytes (0: none).
constexpr double seek_bits(std::int64_t distance) {
  const std::uint64_t d = distance < 0 ? static_cast<std::uint64_t>(-distance) : static_cast<std::uint64_t>(distance);
  if (d == 0) return 0;
  return d >= stream::kFarSeek ? kCodeBits + 4 * kOperandByteBits : counted_bits(d);
}

// Bits of one difference byte.
constexpr double difference_bits(std::uint8_t difference) {
  return difference == 0 ? kZeroDifferenceBits : kDifferenceBits;
}

// Bits per literal byte of `bytes`: their order-0 entropy, discounted for
// what LZMA's contexts and matches find beyond it; 8 for no bytes.
double literal_bits(std::span<const std::uint8_t> bytes);

}  // namespace velmora::composer::diff::compact
