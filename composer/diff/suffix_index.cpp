#include "composer/diff/suffix_index.h"

#include <divsufsort.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/in_parallel.h"
#include "composer/diff/common_prefix.h"

namespace velmora::composer::diff {

SuffixArray::SuffixArray(std::span<const std::uint8_t> text, std::uint32_t base)
    : text_(text), base_(base), size_(text.size()) {
  if (size_ == 0) return;
  suffixes_.reset(new std::uint32_t[size_]);  // left unset: divsufsort writes every entry
  static_assert(sizeof(saidx_t) == sizeof(std::uint32_t));
  if (divsufsort(text.data(), reinterpret_cast<saidx_t*>(suffixes_.get()), static_cast<saidx_t>(size_)) != 0)
    throw std::runtime_error("the old file's suffixes could not be sorted");
  // Suffixes by their first two bytes, counted in text order. The last
  // byte's one-byte suffix sorts before every longer one of that byte: it is
  // counted with the pair (byte, 0), first in that range.
  first_rank_.assign(0x10000 + 1, 0);
  for (std::size_t p = 0; p + 1 < size_; ++p) ++first_rank_[(std::size_t{text[p]} << 8 | text[p + 1]) + 1];
  ++first_rank_[(std::size_t{text[size_ - 1]} << 8) + 1];
  for (std::size_t k = 1; k < first_rank_.size(); ++k) first_rank_[k] += first_rank_[k - 1];
}

std::size_t SuffixArray::agreement(std::span<const std::uint8_t> piece, std::uint32_t p, std::size_t limit) const {
  const std::size_t max = std::min({piece.size(), size_ - p, limit});
  return common_prefix(piece.data(), text_.data() + p, max);
}

SuffixArray::Bracket SuffixArray::bracket(std::span<const std::uint8_t> piece) const {
  if (piece.size() < 2) return search(piece, Bracket{0, 0, 0}, size_);
  // Start inside the range of the suffixes that begin with the piece's first
  // two bytes: all of them agree with it that far.
  const std::size_t pair = std::size_t{piece[0]} << 8 | piece[1];
  std::size_t low = first_rank_[pair];
  const std::size_t high = first_rank_[pair + 1];
  std::size_t low_agree = low > 0 ? agreement(piece, suffixes_[low - 1], 2) : 0;
  if (low < high && suffixes_[low] == size_ - 1) {  // the one-byte suffix agrees on one byte
    ++low;
    low_agree = 1;
  }
  const std::size_t high_agree = high < size_ ? agreement(piece, suffixes_[high], 2) : 0;
  if (low == high) return Bracket{low, low_agree, high_agree};
  Bracket inside = search(piece, Bracket{low, 2, 2}, high);
  if (inside.rank == low) inside.low_agree = low_agree;
  if (inside.rank == high) inside.high_agree = high_agree;
  return inside;
}

void SuffixArray::fetch_ahead(std::size_t low, std::size_t mid, std::size_t high, std::size_t known) const {
  // The search is a chain of cache misses: each step reads a rank and then
  // the text where it points. The ranks of the next two steps and the text
  // of the next one are asked for while this step compares: whichever way
  // it goes, they are near or in the cache by then.
  const std::size_t below = low + (mid - low) / 2, above = mid + 1 + (high - mid - 1) / 2;
  const std::uint32_t* ranks = suffixes_.get();  // a rank at `high` may be one past the end: only its address is taken
  if (below < mid) {
    __builtin_prefetch(text_.data() + ranks[below] + known);
    __builtin_prefetch(ranks + low + (below - low) / 2);
    __builtin_prefetch(ranks + below + 1 + (mid - below - 1) / 2);
  }
  if (above < high) {
    __builtin_prefetch(text_.data() + ranks[above] + known);
    __builtin_prefetch(ranks + mid + 1 + (above - mid - 1) / 2);
    __builtin_prefetch(ranks + above + 1 + (high - above - 1) / 2);
  }
}

SuffixArray::Bracket SuffixArray::search(std::span<const std::uint8_t> piece, Bracket from, std::size_t high) const {
  // Binary search keeping the agreement with both bounds: every suffix
  // between them agrees with the piece at least as far as the lesser of the
  // two, so comparisons start there.
  std::size_t low = from.rank;
  std::size_t low_agree = from.low_agree, high_agree = from.high_agree;  // with suffixes low - 1 and high
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const std::uint32_t p = suffixes_[mid];
    const std::size_t known = std::min(low_agree, high_agree);
    fetch_ahead(low, mid, high, known);
    const std::size_t max = std::min(piece.size(), size_ - p);
    const std::size_t agree =
        known + common_prefix(piece.data() + known, text_.data() + p + known, max > known ? max - known : 0);
    // The piece sorts after the suffix if the suffix ends first or has the
    // smaller byte where they differ.
    const bool after =
        agree == size_ - p ? agree < piece.size() : agree < piece.size() && piece[agree] > text_[p + agree];
    if (after) {
      low = mid + 1;
      low_agree = agree;
    } else {
      high = mid;
      high_agree = agree;
    }
  }
  if (low == 0) low_agree = 0;
  if (high == size_) high_agree = 0;
  return Bracket{low, low_agree, high_agree};
}

SuffixIndex::SuffixIndex(std::span<const std::uint8_t> old, std::size_t split_from) {
  if (old.size() >= (std::size_t{1} << 31)) throw std::invalid_argument("files of 2 GiB or more can't be indexed");
  if (old.size() >= 4) {
    // About two bits per piece, and no more than 1 MiB, which stays in the
    // cache: few false answers where it matters, on data that shares little.
    unsigned bits = 16;
    while (bits < 23 && (std::size_t{1} << bits) < 2 * old.size()) ++bits;
    four_shift_ = 32 - bits;
    fours_.assign((std::size_t{1} << bits) / 64, 0);
    for (std::size_t p = 0; p + 4 <= old.size(); ++p) {
      const std::size_t bit = four_bit(old.data() + p);
      fours_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  if (old.size() < split_from) {
    parts_.emplace_back(old, 0);
    return;
  }
  const std::size_t half = old.size() / 2;
  std::optional<SuffixArray> lower, upper;
  in_parallel([&] { upper.emplace(old.subspan(half), static_cast<std::uint32_t>(half)); },
              [&] { lower.emplace(old.subspan(0, half), 0); });
  parts_.reserve(2);
  parts_.push_back(std::move(*lower));
  parts_.push_back(std::move(*upper));
}

Occurrence SuffixIndex::longest(std::span<const std::uint8_t> piece) const {
  Occurrence found;
  for (const SuffixArray& part : parts_)
    part.for_each_occurrence(piece, found.length + 1, 1, [&](const Occurrence& o) {
      found = o;
      return false;
    });
  return found;
}

void SuffixIndex::sort_longest_first(std::vector<Occurrence>& found) {
  std::stable_sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) { return a.length > b.length; });
}

}  // namespace velmora::composer::diff
