// Old/new file pairs of the classic shapes a binary diff meets, made from a
// seed: the round-trip tests and the composer benchmark share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::composer::diff {

using Bytes = std::vector<std::uint8_t>;

struct ShapePair {
  std::string name;
  Bytes old_file;
  Bytes new_file;
};

// Content that looks like machine code: short instruction-like byte groups
// drawn from a small vocabulary, 32-bit little-endian addresses and
// displacements, and runs of padding, so that short repeats are common.
Bytes code_like(std::size_t size, std::uint32_t seed);

// The shapes, each from one `size`-byte old file: identical; a block inserted
// early that shifts everything; moved (swapped) blocks with one removed;
// sparse 32-bit pointer changes every 24 to 64 bytes with a few inserted
// instructions; a new file unrelated to the old; empty old; empty new.
std::vector<ShapePair> shape_pairs(std::size_t size, std::uint32_t seed);

}  // namespace velmora::composer::diff
