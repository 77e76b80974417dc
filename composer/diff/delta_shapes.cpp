/*
 * Builds deterministic old/new byte pairs for exercising a diff. One generator produces the old
 * content and, from shifted seeds, the inserted blocks and unrelated files; the shapes are then
 * cut, reordered or patched from copies of that old content. The sparse shape also draws its
 * positions from a second random stream.
 */
#include "composer/diff/delta_shapes.h"

#include <algorithm>
#include <random>

namespace velmora::composer::diff {

namespace {

// Writes the low byte first whatever the host's byte order; the caller must ensure that four bytes
// exist from `at`.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[at + static_cast<std::size_t>(k)]) << (8 * k);
  return v;
}

Bytes splice(const Bytes& a, std::size_t from, std::size_t to) {
  return Bytes(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

Bytes code_like(std::size_t size, std::uint32_t seed) {
  // Reducing raw mt19937 output with % keeps the bytes identical across standard libraries, which
  // distributions would not guarantee.
  std::mt19937 rng(seed);
  std::vector<Bytes> vocabulary(64);
  for (Bytes& w : vocabulary) {
    w.resize(1 + rng() % 5);
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
  }
  Bytes out;
  out.reserve(size + 8);
  while (out.size() < size) {
    const std::uint32_t pick = rng() % 16;
    if (pick < 11) {
      const Bytes& w = vocabulary[rng() % vocabulary.size()];
      out.insert(out.end(), w.begin(), w.end());
    } else if (pick < 15) {
      const std::uint32_t address = 0x00400000u + rng() % 0x00100000u;
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(address >> (8 * k)));
    } else {
      out.insert(out.end(), 1 + rng() % 12, std::uint8_t{0x90});
    }
  }
  // The last group may overshoot, so the excess is cut off.
  out.resize(size);
  return out;
}

std::vector<ShapePair> shape_pairs(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed ^ 0x5EEDu);
  const Bytes old = code_like(size, seed);
  std::vector<ShapePair> pairs;
  pairs.push_back({"identical", old, old});

  {  // a block inserted early shifts everything after it
    // With size 10,000, 100 bytes stay, 300 are inserted, and the remaining 9,900 shift by 300.
    Bytes neu = splice(old, 0, size / 100);
    const Bytes block = code_like(size / 50 + 100, seed + 1);
    neu.insert(neu.end(), block.begin(), block.end());
    neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(size / 100), old.end());
    pairs.push_back({"early insert", old, std::move(neu)});
  }
  {  // blocks moved: eight blocks in a new order, one dropped, one doubled
    const std::size_t block = size / 8;
    Bytes neu;
    for (std::size_t k : {5, 1, 0, 7, 3, 3, 6, 2}) {
      // Block 7 runs to the end to include the division's remainder: for size 1,003 it holds 128
      // bytes, not 125.
      const Bytes piece = splice(old, k * block, k == 7 ? size : (k + 1) * block);
      neu.insert(neu.end(), piece.begin(), piece.end());
    }
    pairs.push_back({"moved blocks", old, std::move(neu)});
  }
  {  // sparse pointer-sized changes, as when code moves and addresses shift
    Bytes neu = old;
    // Gaps of 24 to 64 bytes keep the patched words from overlapping.
    for (std::size_t at = 16; at + 4 < neu.size(); at += 24 + rng() % 41) put32(neu, at, get32(neu, at) + 0x40);
    // The size check keeps `neu.size() - 16` from wrapping or becoming a zero divisor.
    for (int k = 0; k < 8 && size > 64; ++k) {
      const std::size_t at = rng() % (neu.size() - 16);
      const Bytes instruction = code_like(2 + rng() % 6, seed + 2 + static_cast<std::uint32_t>(k));
      neu.insert(neu.begin() + static_cast<std::ptrdiff_t>(at), instruction.begin(), instruction.end());
    }
    pairs.push_back({"sparse pointer changes", old, std::move(neu)});
  }
  pairs.push_back({"unrelated", old, code_like(size, seed + 99)});
  // The added 1 keeps the new file non-empty even for size 0.
  pairs.push_back({"empty old", {}, code_like(size / 4 + 1, seed + 5)});
  pairs.push_back({"empty new", old, {}});
  return pairs;
}

}  // namespace velmora::composer::diff
