// An index of the old file for finding where a piece of the new file occurs
// in it: every `step`-th position of the old file, hashed by the 8 bytes that
// start there, in hash chains (latest position first). Any match of
// kWindow + step - 1 bytes or more has at least one indexed position inside,
// except inside runs that repeat with the step, which are indexed only where
// they begin.
#pragma once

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
  // so that the index stays near 6 bytes per old byte and quick to build.
  explicit OldIndex(std::span<const std::uint8_t> old);

  std::size_t step() const { return step_; }

  // Calls visit(position) for at most `limit` indexed positions of the old file
  // whose first kWindow bytes equal window[0..kWindow), latest first. Stops
  // early when visit returns false.
  template <class Visit>
  void for_each_candidate(const std::uint8_t* window, int limit, Visit&& visit) const {
    if (head_.empty()) return;
    const std::uint64_t key = load(window);
    std::uint32_t entry = head_[bucket(key)];
    while (entry != 0 && limit-- > 0) {
      const std::size_t pos = static_cast<std::size_t>(entry - 1) * step_;
      if (load(old_.data() + pos) == key && !visit(pos)) return;
      entry = chain_[entry - 1];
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
  std::vector<std::uint32_t> head_;   // bucket -> entry + 1 of the latest position, 0 for none
  std::vector<std::uint32_t> chain_;  // entry -> entry + 1 of the previous position in its bucket
};

}  // namespace velmora::delta
