// An index of the old file for finding where a piece of the new file occurs
// in it: every `step`-th position of the old file, hashed by the 8 bytes that
// start there, grouped by bucket in ascending order of position. Any match of
// kWindow + step - 1 bytes or more has at least one indexed position inside,
// except inside runs that repeat with the step, which are indexed only where
// they begin. Searches visit the positions nearest a given one first: in
// repetitive data a window occurs in many places, and the nearest ones are
// the cheapest to seek to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmora::delta {

class OldIndex {
 public:
  static constexpr std::size_t kWindow = 8;

  // Indexes `old`, which must outlive the index. The step grows with the file
  // so that the index stays near 6 bytes per old byte and quick to build, and
  // is `min_step` at least (a sparser index builds faster and finds matches
  // of kWindow + step - 1 bytes all the same).
  explicit OldIndex(std::span<const std::uint8_t> old, std::size_t min_step = 1);

  std::size_t step() const { return step_; }

  // Calls visit(position) for at most `limit` indexed positions of the old file
  // whose first kWindow bytes equal window[0..kWindow), the ones nearest
  // `near` first. Stops early when visit returns false.
  template <class Visit>
  void for_each_candidate(const std::uint8_t* window, std::size_t near, int limit, Visit&& visit) const {
    if (start_.empty()) return;
    const std::uint64_t key = load(window);
    const std::size_t b = bucket(key);
    const std::uint32_t* first = positions_.data() + start_[b];
    const std::uint32_t* last = positions_.data() + start_[b + 1];
    const auto position = [this](std::uint32_t entry) { return std::size_t{entry} * step_; };
    // Walk outwards from `near`: `below` falls, `above` rises.
    const std::uint32_t* above = std::lower_bound(
        first, last, near, [&](std::uint32_t entry, std::size_t p) { return position(entry) < p; });
    const std::uint32_t* below = above;
    while (limit-- > 0 && (below != first || above != last)) {
      const bool take_below =
          above == last || (below != first && near - position(below[-1]) <= position(*above) - near);
      const std::size_t pos = take_below ? position(*--below) : position(*above++);
      if (load(old_.data() + pos) == key && !visit(pos)) return;
    }
  }

 private:
  static std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::size_t bucket(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::span<const std::uint8_t> old_;
  std::size_t step_ = 1;
  unsigned shift_ = 64;
  std::vector<std::uint32_t> start_;      // bucket -> its first entry in positions_; one more at the end
  std::vector<std::uint32_t> positions_;  // entries (position / step) by bucket, ascending in each
};

}  // namespace velmora::delta
