// An index of the old file for finding where a piece of the new file occurs
// in it: every `step`-th position of the old file, keyed by the window of
// bytes that starts there (kWindow bytes themselves, or for the block index
// a hash of kBlockWindow bytes) and grouped by the key's bucket in ascending
// order of position. Any match of window() + step - 1 bytes or more has at
// least one indexed position inside, except inside runs that repeat with the
// step, which are indexed only where they begin. Searches visit the
// positions nearest a given one first: in repetitive data a window occurs in
// many places, and the nearest ones are the cheapest to seek to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmora::composer::diff {

class OldIndex {
 public:
  // The window of the index of a file below the block index's size:
  // positions keyed by the 8 bytes that start there.
  static constexpr std::size_t kWindow = 8;
  // The block index's window: positions keyed by a hash of 32 bytes, so that
  // the common short sequences of program code and tables (which an 8-byte
  // key finds everywhere) don't hide a moved block's one true place.
  static constexpr std::size_t kBlockWindow = 32;

  // Indexes `old`, which must outlive the index. The step grows with the file
  // so that the index stays near 6 bytes per old byte and quick to build, and
  // is `min_step` at least (a sparser index builds faster and finds matches
  // of kWindow + step - 1 bytes all the same).
  explicit OldIndex(std::span<const std::uint8_t> old, std::size_t min_step = 1);

  // The block index of a large old file: every `step`-th position keyed by
  // its kBlockWindow bytes (the step exactly as given, raised only where the
  // entries would not fit 32 bits), finding every match of kBlockWindow +
  // step - 1 bytes or more.
  static OldIndex blocks(std::span<const std::uint8_t> old, std::size_t step);
  // About the bytes the block index of an old file of `old_size` bytes takes
  // at `step`.
  static std::uint64_t block_index_bytes(std::uint64_t old_size, std::size_t step);

  // How many bytes from a position make its key.
  std::size_t window() const { return window_; }

  // Calls visit(position) for at most `limit` indexed positions of the old file
  // whose key is the key of window[0..window()), the ones nearest `near`
  // first. Stops early when visit returns false.
  template <class Visit>
  void for_each_candidate(const std::uint8_t* window, std::size_t near, int limit, Visit&& visit) const {
    if (start_.empty()) return;
    const std::uint64_t key = key_of(window);
    if (!may_hold(key)) return;
    const std::size_t b = bucket(key);
    const std::uint32_t* first = positions_.data() + start_[b];
    const std::uint32_t* last = positions_.data() + start_[b + 1];
    const auto position = [this](std::uint32_t entry) { return std::size_t{entry} * step_; };
    // The block index checks an entry by the key bits it keeps; the other
    // compares the old file's bytes.
    const auto holds_key = [&](const std::uint32_t* entry, std::size_t pos) {
      return checks_.empty() ? key_of(old_.data() + pos) == key
                             : checks_[static_cast<std::size_t>(entry - positions_.data())] == check_of(key);
    };
    // Walk outwards from `near`: `below` falls, `above` rises.
    const std::uint32_t* above = std::lower_bound(
        first, last, near, [&](std::uint32_t entry, std::size_t p) { return position(entry) < p; });
    const std::uint32_t* below = above;
    while (limit-- > 0 && (below != first || above != last)) {
      const bool take_below =
          above == last || (below != first && near - position(below[-1]) <= position(*above) - near);
      const std::uint32_t* entry = take_below ? --below : above++;
      const std::size_t pos = position(*entry);
      if (holds_key(entry, pos) && !visit(pos)) return;
    }
  }

 private:
  OldIndex(std::span<const std::uint8_t> old, std::size_t step, std::size_t window);
  void build(std::size_t positions);
  // Sorts the entries of parts [first, last) by bucket and sets their
  // buckets' starts (parts are independent: two threads may sort two ranges).
  void sort_parts(const std::vector<std::uint32_t>& part_start, unsigned low_bits, std::size_t first, std::size_t last);

  static std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // The key of the window at `p`: its 8 bytes themselves, or a hash of the
  // block window's four words.
  std::uint64_t key_of(const std::uint8_t* p) const {
    return window_ == kWindow ? load(p) : block_key(p);
  }
  static std::uint64_t block_key(const std::uint8_t* p);
  // A filter of the keys indexed, eight bits for each: most windows of the
  // new file that occur nowhere in the old one are told so by one load,
  // where a bucket's entries would take two or three misses to rule out.
  std::size_t filter_bit(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0xD6E8FEB86659FD93ull) >> filter_shift_);
  }
  bool may_hold(std::uint64_t key) const {
    const std::size_t bit = filter_bit(key);
    return (filter_[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  // The bits of a block key that its entry keeps, so that a candidate is
  // told from a bucket's other entries without a read of the old file (at a
  // random place: a cache miss, or a page fault where its pages were let go).
  static std::uint32_t check_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }
  std::size_t bucket(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::span<const std::uint8_t> old_;
  std::size_t step_ = 1;
  std::size_t window_ = kWindow;
  unsigned shift_ = 64;
  std::vector<std::uint64_t> filter_;
  unsigned filter_shift_ = 64;
  std::vector<std::uint32_t> start_;      // bucket -> its first entry in positions_; one more at the end
  std::vector<std::uint32_t> positions_;  // entries (position / step) by bucket, ascending in each
  std::vector<std::uint32_t> checks_;     // the block index's: check_of(key) of each entry in positions_
};

}  // namespace velmora::composer::diff
