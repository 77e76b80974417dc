#include "payloads/old_index.h"

#include <algorithm>
#include <bit>

namespace velmora::delta {

namespace {
// Every position of a small old file is indexed, every second one of a larger
// file (about 6 bytes of index per old byte, the bulk of the diff's memory;
// the stream grows by under 0.1% on executables, a few % on repetitive text),
// and fewer only beyond 2^25 positions.
constexpr std::size_t kEveryPositionUpTo = std::size_t{2} << 20;
constexpr std::size_t kMaxEntries = std::size_t{1} << 25;
}  // namespace

OldIndex::OldIndex(std::span<const std::uint8_t> old) : old_(old) {
  if (old.size() < kWindow) return;
  const std::size_t positions = old.size() - kWindow + 1;
  step_ = std::max<std::size_t>(positions <= kEveryPositionUpTo ? 1 : 2, (positions + kMaxEntries - 1) / kMaxEntries);
  const std::size_t entries = (positions + step_ - 1) / step_;
  // About one bucket per two entries: buckets stay short and the table small.
  const unsigned bits = std::max(10u, static_cast<unsigned>(std::bit_width(entries)) - 1);
  shift_ = 64 - bits;
  start_.assign((std::size_t{1} << bits) + 1, 0);
  // Counting sort by bucket: count, turn counts into starts, then place the
  // entries in ascending order. A run that repeats with the step (zeros,
  // fill patterns) is indexed at its first position only, so that it does
  // not crowd its bucket.
  auto for_each_entry = [&](auto&& place) {
    std::uint64_t previous = ~load(old.data());
    for (std::size_t e = 0; e < entries; ++e) {
      const std::uint64_t key = load(old.data() + e * step_);
      if (key == previous) continue;
      previous = key;
      place(bucket(key), static_cast<std::uint32_t>(e));
    }
  };
  for_each_entry([&](std::size_t b, std::uint32_t) { ++start_[b + 1]; });
  for (std::size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
  positions_.resize(start_.back());
  // Placing moves each bucket's start to its end; shifting by one restores them.
  for_each_entry([&](std::size_t b, std::uint32_t e) { positions_[start_[b]++] = e; });
  for (std::size_t b = start_.size() - 1; b > 0; --b) start_[b] = start_[b - 1];
  start_[0] = 0;
}

}  // namespace velmora::delta
