#include "composer/diff/old_index.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/in_parallel.h"

namespace velmora::composer::diff {

namespace {
// Every position of a small old file is indexed, every second one of a larger
// file (about 6 bytes of index per old byte, the bulk of the diff's memory;
// the stream grows by under 0.1% on executables, a few % on repetitive text),
// and fewer only beyond 2^25 positions.
constexpr std::size_t kEveryPositionUpTo = std::size_t{2} << 20;
constexpr std::size_t kMaxEntries = std::size_t{1} << 25;
constexpr unsigned kPartBits = 6;  // the index is sorted in 2^kPartBits parts
// A block index of this many entries or more is built on two threads.
constexpr std::size_t kTwoThreadsFrom = std::size_t{1} << 20;
}  // namespace

OldIndex::OldIndex(std::span<const std::uint8_t> old, std::size_t min_step) : old_(old) {
  if (old.size() < kWindow) return;
  const std::size_t positions = old.size() - kWindow + 1;
  step_ = std::max({positions <= kEveryPositionUpTo ? std::size_t{1} : std::size_t{2},
                    (positions + kMaxEntries - 1) / kMaxEntries, std::max<std::size_t>(min_step, 1)});
  build(positions);
}

OldIndex::OldIndex(std::span<const std::uint8_t> old, std::size_t step, std::size_t window)
    : old_(old), step_(step), window_(window) {
  if (old.size() < window) return;
  const std::size_t positions = old.size() - window + 1;
  step_ = std::max({step_, std::size_t{1}, positions / UINT32_MAX + 1});  // entries fit 32 bits
  build(positions);
}

OldIndex OldIndex::blocks(std::span<const std::uint8_t> old, std::size_t step) {
  return OldIndex(old, step, kBlockWindow);
}

std::uint64_t OldIndex::block_index_bytes(std::uint64_t old_size, std::size_t step) {
  // An entry's position and check of 4 bytes each, up to one bucket of 4,
  // a byte of filter, and the sort's buffers for one part of 64.
  const std::uint64_t entries = old_size / std::max<std::size_t>(step, 1) + 1;
  return entries * 13 + entries / 4 + (std::uint64_t{1} << 12);
}

std::uint64_t OldIndex::block_key(const std::uint8_t* p) {
  return (load(p) * 0x9E3779B97F4A7C15ull) ^ (load(p + 8) * 0xC2B2AE3D27D4EB4Full) ^
         (load(p + 16) * 0x165667B19E3779F9ull) ^ (load(p + 24) * 0xD6E8FEB86659FD93ull);
}

void OldIndex::build(std::size_t positions) {
  const std::size_t entries = (positions + step_ - 1) / step_;
  // About one bucket per two entries: buckets stay short and the table small.
  const unsigned bits = std::max(10u, static_cast<unsigned>(std::bit_width(entries)) - 1);
  shift_ = 64 - bits;
  start_.assign((std::size_t{1} << bits) + 1, 0);
  // The block index of a large file is built on two threads: each pass
  // splits the entries (or the parts) in two halves, and a half that starts
  // inside a run knows the entry before it, so the index is the one a single
  // thread builds.
  const bool checked = window_ == kBlockWindow;
  const std::size_t halves = checked && entries >= kTwoThreadsFrom ? 2 : 1;
  const auto half_begin = [&](std::size_t h) { return entries / halves * h; };
  const auto half_end = [&](std::size_t h) { return h + 1 == halves ? entries : entries / halves * (h + 1); };
  const auto on_halves = [&](const auto& work) {
    if (halves == 1) return work(0);
    in_parallel([&] { work(0); }, [&] { work(1); });
  };
  // A run that repeats with the step (zeros, fill patterns) is indexed at its
  // first position only, so that it does not crowd its bucket.
  const auto for_each_entry = [&](std::size_t h, auto&& visit) {
    const std::size_t first = half_begin(h);
    std::uint64_t previous = first == 0 ? ~key_of(old_.data()) : key_of(old_.data() + (first - 1) * step_);
    for (std::size_t e = first; e < half_end(h); ++e) {
      const std::uint64_t key = key_of(old_.data() + e * step_);
      if (key == previous) continue;
      previous = key;
      visit(bucket(key), static_cast<std::uint32_t>(e), key);
    }
  };
  // A counting sort by bucket in two rounds, so that neither scatters over
  // the whole tables (on large files that costs more than the rest of the
  // diff): first into 64 parts by the bucket's top bits, then each part, whose
  // counts stay near in cache and whose entries are read close together, by
  // bucket.
  const unsigned low_bits = bits - kPartBits;  // bits >= 10
  const std::size_t parts = std::size_t{1} << (bits - low_bits);
  const unsigned filter_bits = static_cast<unsigned>(std::bit_width(entries)) + 2;
  filter_shift_ = 64 - filter_bits;
  const std::size_t filter_words = ((std::size_t{1} << filter_bits) + 63) / 64;
  std::vector<std::vector<std::uint32_t>> counts(halves, std::vector<std::uint32_t>(parts, 0));
  std::vector<std::vector<std::uint64_t>> filters(halves, std::vector<std::uint64_t>(filter_words, 0));
  on_halves([&](std::size_t h) {
    for_each_entry(h, [&](std::size_t b, std::uint32_t, std::uint64_t key) {
      ++counts[h][b >> low_bits];
      const std::size_t bit = filter_bit(key);
      filters[h][bit >> 6] |= std::uint64_t{1} << (bit & 63);
    });
  });
  filter_ = std::move(filters[0]);
  for (std::size_t h = 1; h < halves; ++h)
    for (std::size_t w = 0; w < filter_words; ++w) filter_[w] |= filters[h][w];
  filters.clear();
  std::vector<std::uint32_t> part_start(parts + 1, 0);
  for (std::size_t k = 0; k < parts; ++k) {
    part_start[k + 1] = part_start[k];
    for (std::size_t h = 0; h < halves; ++h) part_start[k + 1] += counts[h][k];
  }
  positions_.resize(part_start.back());
  if (checked) checks_.resize(part_start.back());
  on_halves([&](std::size_t h) {
    // Each half's entries follow the earlier halves' in every part.
    std::vector<std::uint32_t> fill(part_start.begin(), part_start.end() - 1);
    for (std::size_t g = 0; g < h; ++g)
      for (std::size_t k = 0; k < parts; ++k) fill[k] += counts[g][k];
    for_each_entry(h, [&](std::size_t b, std::uint32_t e, std::uint64_t) { positions_[fill[b >> low_bits]++] = e; });
  });
  on_halves([&](std::size_t h) {
    sort_parts(part_start, low_bits, parts / halves * h, h + 1 == halves ? parts : parts / halves * (h + 1));
  });
  start_.back() = part_start.back();
}

void OldIndex::sort_parts(const std::vector<std::uint32_t>& part_start, unsigned low_bits, std::size_t first,
                          std::size_t last) {
  const bool checked = window_ == kBlockWindow;
  std::vector<std::uint32_t> buckets;  // of the current part's entries, in order
  std::vector<std::uint32_t> sorted;
  std::vector<std::uint32_t> part_checks, sorted_checks;  // the block index's, alike
  for (std::size_t k = first; k < last; ++k) {
    const std::span<std::uint32_t> part(positions_.data() + part_start[k], part_start[k + 1] - part_start[k]);
    const std::size_t first_bucket = k << low_bits;
    std::uint32_t* const starts = start_.data() + first_bucket;  // the part's buckets' counts, then starts
    buckets.resize(part.size());
    part_checks.resize(checked ? part.size() : 0);
    for (std::size_t j = 0; j < part.size(); ++j) {
      const std::uint64_t key = key_of(old_.data() + std::size_t{part[j]} * step_);
      buckets[j] = static_cast<std::uint32_t>(bucket(key) - first_bucket);
      if (checked) part_checks[j] = check_of(key);
      ++starts[buckets[j]];
    }
    std::uint32_t next = part_start[k];
    for (std::size_t b = 0; b < (std::size_t{1} << low_bits); ++b) next += std::exchange(starts[b], next);
    sorted.resize(part.size());
    sorted_checks.resize(part_checks.size());
    for (std::size_t j = 0; j < part.size(); ++j) {
      const std::size_t to = starts[buckets[j]]++ - part_start[k];
      sorted[to] = part[j];
      if (checked) sorted_checks[to] = part_checks[j];
    }
    // Placing moved each start to its bucket's end, the next one's start.
    for (std::size_t b = (std::size_t{1} << low_bits) - 1; b > 0; --b) starts[b] = starts[b - 1];
    starts[0] = part_start[k];
    std::copy(sorted.begin(), sorted.end(), part.begin());
    std::copy(sorted_checks.begin(), sorted_checks.end(), checks_.begin() + part_start[k]);
  }
}

}  // namespace velmora::composer::diff
