#include "composer/diff/match_finder.h"

#include <algorithm>
#include <array>

#include "composer/diff/common_prefix.h"
#include "composer/diff/delta_cost.h"

namespace velmora::composer::diff {

namespace {

constexpr std::int64_t kGap = 16;          // changed or inserted bytes looked past on the same alignment
constexpr std::int64_t kShift = 32;        // bytes removed (or repeated) looked for around the cursor
constexpr std::size_t kMinProbe = 4;       // shortest agreement a nearby probe accepts
constexpr std::int64_t kGoodEnough = 32;   // a nearby score that makes a search of the whole file pointless
constexpr int kChainLimit = 128;           // index candidates examined per search
constexpr std::uint32_t kRecordFollow = 8;  // shortest run on the followed alignment worth recording
constexpr std::size_t kRecentAlignments = 8;

struct Candidate {
  std::int64_t new_start = 0;
  std::int64_t old_start = 0;
  std::int64_t length = 0;
  std::int64_t score = 0;  // bytes gained minus what reaching them costs
};

class Finder {
 public:
  Finder(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu, const OldIndex& index)
      : old_(old), new_(neu), index_(index), m_(static_cast<std::int64_t>(old.size())),
        n_(static_cast<std::int64_t>(neu.size())) {}

  std::vector<Match> run(const std::function<void(std::uint64_t)>& progress) {
    std::int64_t i = 0;
    std::int64_t next_report = 1 << 20;
    while (i < n_) {
      if (progress && i >= next_report) {
        progress(static_cast<std::uint64_t>(i));
        next_report = i + (1 << 20);
      }
      const std::int64_t run = agreement(i, i + delta_);
      if (run > 0) {
        covered_ += run;
        if (run >= kRecordFollow) record(i, i + delta_, run);
        i += run;
        region_start_ = i;
        continue;
      }
      i = resynchronise(i);
    }
    std::stable_sort(matches_.begin(), matches_.end(),
                     [](const Match& a, const Match& b) { return a.new_start < b.new_start; });
    return std::move(matches_);
  }

 private:
  // Bytes from new[i] on that equal old from position c on (0 outside old).
  std::int64_t agreement(std::int64_t i, std::int64_t c) const {
    if (c < 0 || c >= m_ || i >= n_) return 0;
    return static_cast<std::int64_t>(
        common_prefix(new_.data() + i, old_.data() + c, static_cast<std::size_t>(std::min(n_ - i, m_ - c))));
  }

  void consider(Candidate& best, std::int64_t new_start, std::int64_t old_start, std::int64_t length,
                std::int64_t cost) const {
    const std::int64_t score = length - cost;
    if (length >= static_cast<std::int64_t>(kMinProbe) && score > best.score)
      best = Candidate{new_start, old_start, length, score};
  }

  // new[i] disagrees with the followed alignment: find where to go on.
  // Returns the next position to walk from.
  std::int64_t resynchronise(std::int64_t i) {
    const std::int64_t c = i + delta_;
    Candidate best;
    // Inside a stretch that agrees with nothing, the probes near the cursor
    // reach 16 bytes ahead: probing at every fourth byte misses nothing, and
    // what a probe finds is grown backwards below.
    if (((i - region_start_) & 3) == 0) probe_near(i, c, best);
    if (best.score < kGoodEnough) {
      const Candidate found = search(i, c);
      if (found.score > best.score) {
        best = found;
      } else if (found.length >= 16) {
        record(found.new_start, found.old_start, found.length);  // an alternative for the parser
      }
    }
    if (best.score <= 0) return i + 1;
    // Grow the match backwards over the bytes not yet covered.
    const auto back = static_cast<std::int64_t>(common_suffix(
        new_.data() + best.new_start, old_.data() + best.old_start,
        static_cast<std::size_t>(std::min(best.new_start - region_start_, best.old_start))));
    best.new_start -= back;
    best.old_start -= back;
    best.length += back;
    if (best.old_start - best.new_start != delta_) {
      remember(delta_, covered_);
      delta_ = best.old_start - best.new_start;
      covered_ = 0;
    }
    record(best.new_start, best.old_start, best.length);
    region_start_ = best.new_start + best.length;
    return region_start_;
  }

  // Candidates near the cursor and on the alignments that covered much.
  void probe_near(std::int64_t i, std::int64_t c, Candidate& best) {
    // The same alignment after g changed bytes (a replace), or the cursor's
    // bytes after g new ones (an insert).
    for (std::int64_t g = 1; g <= kGap && i + g < n_; ++g) {
      if (const std::int64_t r = agreement(i + g, c + g); r >= static_cast<std::int64_t>(kMinProbe)) {
        consider(best, i + g, c + g, r, g + 1);
        break;
      }
    }
    for (std::int64_t g = 1; g <= kGap && i + g < n_; ++g) {
      if (const std::int64_t r = agreement(i + g, c); r >= static_cast<std::int64_t>(kMinProbe)) {
        consider(best, i + g, c, r, g + 1);
        break;
      }
    }
    // Bytes removed from (or repeated in) the old file near the cursor.
    for (std::int64_t k = -kShift; k <= kShift; ++k)
      if (k != 0) consider(best, i, c + k, agreement(i, c + k), static_cast<std::int64_t>(seek_cost(k)));
    // Alignments that covered much lately, such as the one before a block
    // was inserted, here or after a few changed bytes. Each one found is
    // offered to the parser as well.
    for (const Alignment& a : recent_) {
      if (a.covered == 0 || a.delta == delta_) continue;
      for (std::int64_t g = 0; g <= kGap && i + g < n_; ++g) {
        if (const std::int64_t r = agreement(i + g, i + g + a.delta); r >= static_cast<std::int64_t>(kMinProbe)) {
          consider(best, i + g, i + g + a.delta, r, static_cast<std::int64_t>(seek_cost(a.delta - delta_)) + (g > 0 ? g + 1 : 0));
          if (r >= 16) record(i + g, i + g + a.delta, r);
          break;
        }
      }
    }
  }

  // The best match for new[i..] anywhere in the old file, grown backwards
  // into the bytes not yet covered.
  Candidate search(std::int64_t i, std::int64_t cursor) const {
    Candidate best;
    if (i + static_cast<std::int64_t>(OldIndex::kWindow) > n_) return best;
    const auto near = static_cast<std::size_t>(std::clamp<std::int64_t>(cursor, 0, m_));
    index_.for_each_candidate(new_.data() + i, near, kChainLimit, [&](std::size_t pos) {
      const auto p = static_cast<std::int64_t>(pos);
      const std::int64_t forward = agreement(i, p);
      const auto back_limit = static_cast<std::size_t>(std::min(i - region_start_, p));
      const auto back = static_cast<std::int64_t>(common_suffix(new_.data() + i, old_.data() + p, back_limit));
      consider(best, i - back, p - back, forward + back,
               static_cast<std::int64_t>(seek_cost((p - back) - (cursor - back))) + 1);
      return true;
    });
    return best;
  }

  // Keeps the alignments that covered most; one already kept adds up.
  void remember(std::int64_t d, std::int64_t covered) {
    for (Alignment& a : recent_) {
      if (a.delta == d && a.covered > 0) {
        a.covered += covered;
        return;
      }
    }
    auto least = std::min_element(recent_.begin(), recent_.end(),
                                  [](const Alignment& a, const Alignment& b) { return a.covered < b.covered; });
    if (least->covered <= covered) *least = Alignment{d, covered};
    // Old fame fades, so that a new home alignment can take over.
    for (Alignment& a : recent_) a.covered -= a.covered / 16;
  }

  void record(std::int64_t new_start, std::int64_t old_start, std::int64_t length) {
    matches_.push_back(Match{static_cast<std::uint32_t>(new_start), static_cast<std::uint32_t>(old_start),
                             static_cast<std::uint32_t>(length)});
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  const OldIndex& index_;
  std::int64_t m_;
  std::int64_t n_;
  std::int64_t delta_ = 0;         // followed alignment: old position minus new position
  std::int64_t region_start_ = 0;  // first new byte not covered by a recorded or followed match
  std::int64_t covered_ = 0;        // bytes the followed alignment covered since it was taken
  struct Alignment {
    std::int64_t delta = 0;
    std::int64_t covered = 0;
  };
  std::array<Alignment, kRecentAlignments> recent_{};
  std::vector<Match> matches_;
};

}  // namespace

std::vector<Match> find_matches(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                const OldIndex& index, const std::function<void(std::uint64_t)>& progress) {
  return Finder(old, neu, index).run(progress);
}

}  // namespace velmora::composer::diff
