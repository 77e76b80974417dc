// An estimate of the smallest data section this stream format allows for one
// pair of files, made independently of the diff engine: a suffix array of
// the old file gives the longest match at every new position, and a parse
// over the new file prices every choice by the stream's exact command costs.
// The parse keeps, at every position, the cheapest way to stand there with
// each kind of command open (copy, insert, replace) and moves each on by a
// byte of its own kind, a byte of another kind, or a seek to the longest
// match. It is an estimate, not a bound: a parser that weighs more places
// than the longest match can beat it.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::bench {

// Bytes of the data commands (copies, inserts, replaces, seeks; operands and
// literal bytes included) of the estimated best stream that rebuilds `neu`
// from `old` with the old file's cursor starting at 0.
std::uint64_t estimate_format_floor(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu);

}  // namespace velmora::bench
