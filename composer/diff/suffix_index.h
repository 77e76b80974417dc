// A suffix array of the old file (built by libdivsufsort): every place a
// piece of the new file occurs in the old one, longest first. Where a
// sampled hash index sees only pieces of its window and more, near a given
// place, this one finds the longest match anywhere, however short.
//
// A large old file is sorted in two halves on two threads, each half's
// suffixes cut at the half's end: a match across the middle is found as far
// as the middle, and the diff engine's copy runs on past it anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora::composer::diff {

// old[position, position + length) equals the start of a searched piece.
struct Occurrence {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
};

// The sorted suffixes of one stretch of the old file.
class SuffixArray {
 public:
  // Sorts the suffixes of `text`, which starts `base` bytes into the old file
  // and must outlive the array.
  SuffixArray(std::span<const std::uint8_t> text, std::uint32_t base);

  // Calls visit(occurrence) for up to `limit` places whose bytes agree with
  // the start of `piece` for at least `min_length` bytes (and one byte at
  // least), longest agreement first. Stops early when visit returns false.
  template <class Visit>
  void for_each_occurrence(std::span<const std::uint8_t> piece, std::size_t min_length, int limit,
                           Visit&& visit) const;

 private:
  // Where `piece` would stand among the sorted suffixes, and how far it agrees
  // with the suffix just below (rank - 1) and the one at rank.
  struct Bracket {
    std::size_t rank = 0;
    std::size_t low_agree = 0;
    std::size_t high_agree = 0;
  };
  Bracket bracket(std::span<const std::uint8_t> piece) const;

  // The piece's place among ranks [from.rank, high], given how far it agrees
  // with the suffixes at from.rank - 1 (from.low_agree) and at high
  // (from.high_agree).
  Bracket search(std::span<const std::uint8_t> piece, Bracket from, std::size_t high) const;

  // Asks the cache for what the search's next steps after the one at `mid`
  // of [low, high) will read; `known`: bytes every suffix there agrees on.
  void fetch_ahead(std::size_t low, std::size_t mid, std::size_t high, std::size_t known) const;

  // Bytes the piece and the suffix at text position `p` agree on, counting
  // at most `limit`.
  std::size_t agreement(std::span<const std::uint8_t> piece, std::uint32_t p, std::size_t limit) const;

  std::span<const std::uint8_t> text_;
  std::uint32_t base_;
  std::size_t size_ = 0;
  std::unique_ptr<std::uint32_t[]> suffixes_;  // text positions, in the suffixes' sorted order
  // The first rank of the suffixes that start with each two bytes (first
  // byte high), and one more at the end: a search starts inside its range.
  std::vector<std::uint32_t> first_rank_;
};

class SuffixIndex {
 public:
  // Old files from this size on are sorted in two halves at once: below it,
  // one array's searches (half the work of two) gain more than the sort.
  static constexpr std::size_t kSplitFrom = std::size_t{16} << 20;

  // Sorts the suffixes of `old` (shorter than 2^31 bytes), which must outlive
  // the index, in two halves if it has `split_from` bytes or more. Takes 4
  // bytes per old byte.
  explicit SuffixIndex(std::span<const std::uint8_t> old, std::size_t split_from = kSplitFrom);

  // The longest prefix of `piece` that occurs in the old file and one place
  // of it (length 0 if not even its first byte occurs).
  Occurrence longest(std::span<const std::uint8_t> piece) const;

  // False only if the four bytes at `four` occur nowhere in the old file: a
  // quick answer, from a table of the old file's four-byte pieces, that
  // spares the search in data that shares little with the old file.
  bool may_hold_four(const std::uint8_t* four) const {
    if (fours_.empty()) return false;  // an old file of fewer than four bytes
    const std::size_t bit = four_bit(four);
    return (fours_[bit / 64] >> (bit % 64) & 1) != 0;
  }

  // Calls visit(occurrence) for up to `limit` places of the old file whose
  // bytes agree with the start of `piece` for at least `min_length` bytes,
  // longest agreement first. Stops early when visit returns false.
  template <class Visit>
  void for_each_occurrence(std::span<const std::uint8_t> piece, std::size_t min_length, int limit,
                           Visit&& visit) const {
    if (parts_.size() == 1) {
      parts_.front().for_each_occurrence(piece, min_length, limit, visit);
      return;
    }
    thread_local std::vector<Occurrence> found;  // the parts' occurrences merged: per thread, as searches may run at once
    found.clear();
    for (const SuffixArray& part : parts_)
      part.for_each_occurrence(piece, min_length, limit, [&](const Occurrence& o) {
        found.push_back(o);
        return true;
      });
    sort_longest_first(found);
    for (std::size_t k = 0; k < found.size() && k < static_cast<std::size_t>(limit); ++k)
      if (!visit(found[k])) return;
  }

 private:
  static void sort_longest_first(std::vector<Occurrence>& found);
  std::size_t four_bit(const std::uint8_t* four) const {
    const std::uint32_t v = std::uint32_t{four[0]} | std::uint32_t{four[1]} << 8 | std::uint32_t{four[2]} << 16 |
                            std::uint32_t{four[3]} << 24;
    return static_cast<std::size_t>((v * 0x9E3779B1u) >> four_shift_);
  }

  std::vector<SuffixArray> parts_;
  std::vector<std::uint64_t> fours_;       // a bit per hashed four-byte piece of the old file
  unsigned four_shift_ = 32;
};

template <class Visit>
void SuffixArray::for_each_occurrence(std::span<const std::uint8_t> piece, std::size_t min_length, int limit,
                                      Visit&& visit) const {
  if (size_ == 0) return;
  const Bracket b = bracket(piece);
  // Walk outwards from the piece's place: agreement falls on both sides, so
  // the longer of the two next ones goes first.
  std::size_t below = b.rank, above = b.rank;
  std::size_t low_agree = b.low_agree, high_agree = b.high_agree;
  while (limit-- > 0) {
    const bool take_below = below > 0 && (above >= size_ || low_agree >= high_agree);
    if (!take_below && above >= size_) return;
    const std::size_t agree = take_below ? low_agree : high_agree;
    if (agree < min_length || agree == 0) return;
    const std::uint32_t p = take_below ? suffixes_[below - 1] : suffixes_[above];
    if (!visit(Occurrence{base_ + p, static_cast<std::uint32_t>(agree)})) return;
    if (take_below) {
      --below;
      low_agree = below > 0 ? agreement(piece, suffixes_[below - 1], low_agree) : 0;
    } else {
      ++above;
      high_agree = above < size_ ? agreement(piece, suffixes_[above], high_agree) : 0;
    }
  }
}

}  // namespace velmora::composer::diff
