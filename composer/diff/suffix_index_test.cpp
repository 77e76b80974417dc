#include "composer/diff/suffix_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "composer/diff/common_prefix.h"
#include "composer/diff/delta_shapes.h"

namespace velmora::composer::diff {
namespace {

// The longest agreement of `piece` with any suffix of `old`, by brute force.
std::size_t longest_by_hand(const Bytes& old, std::span<const std::uint8_t> piece) {
  std::size_t best = 0;
  for (std::size_t p = 0; p < old.size(); ++p)
    best = std::max(best, common_prefix(piece.data(), old.data() + p, std::min(piece.size(), old.size() - p)));
  return best;
}

std::size_t agreement(const Bytes& old, std::span<const std::uint8_t> piece, std::uint32_t p) {
  return common_prefix(piece.data(), old.data() + p, std::min(piece.size(), old.size() - p));
}

// Every longest match is found, in text with few repeats and in text of
// many (a small alphabet, runs, the file's last bytes, a piece past the end).
TEST(SuffixIndex, FindsTheLongestMatchAnywhere) {
  const std::vector<Bytes> olds = {code_like(6'000, 3), Bytes(300, 'a'), Bytes{'x'},
                                   [] {
                                     Bytes b = code_like(4'000, 9);
                                     for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(b[k] % 3);
                                     return b;
                                   }()};
  for (const Bytes& old : olds) {
    const SuffixIndex index(old);
    Bytes probe = code_like(2'000, 11);
    for (std::uint8_t& b : probe) b = old.size() > 1000 ? b : static_cast<std::uint8_t>('a' + b % 2);
    probe.insert(probe.end(), old.end() - std::min<std::size_t>(old.size(), 40), old.end());  // the file's tail
    for (std::size_t k = 0; k < probe.size(); k += 7) {
      const std::span<const std::uint8_t> piece(probe.data() + k, probe.size() - k);
      const Occurrence found = index.longest(piece);
      ASSERT_EQ(found.length, longest_by_hand(old, piece)) << "old of " << old.size() << " at " << k;
      if (found.length > 0) {
        EXPECT_EQ(agreement(old, piece, found.position), found.length);
      }
    }
  }
}

// Places come longest first, each agreeing as far as it says and at least
// as far as asked, and none twice; a file sorted in two halves has
// its halves' places merged.
TEST(SuffixIndex, VisitsPlacesLongestFirst) {
  const std::size_t size = 60'000;
  for (const std::size_t split_from : {SuffixIndex::kSplitFrom, size}) {
    Bytes old = code_like(size, 5);
    const Bytes piece(old.begin() + static_cast<std::ptrdiff_t>(size / 3), old.begin() + static_cast<std::ptrdiff_t>(size / 3) + 64);
    for (std::size_t p = 100; p + 20 < old.size(); p += size / 7) std::copy_n(piece.begin(), 20, old.begin() + static_cast<std::ptrdiff_t>(p));
    const SuffixIndex index(old, split_from);
    std::vector<Occurrence> seen;
    index.for_each_occurrence(piece, 10, 32, [&](const Occurrence& o) {
      seen.push_back(o);
      return true;
    });
    ASSERT_GE(seen.size(), 8u) << split_from;
    EXPECT_EQ(seen.front().length, 64u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_GE(seen[k].length, 10u);
      EXPECT_EQ(agreement(old, piece, seen[k].position), seen[k].length);
      for (std::size_t j = 0; j < k; ++j) {
        EXPECT_LE(seen[k].length, seen[j].length);
        EXPECT_NE(seen[j].position, seen[k].position);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::composer::diff
