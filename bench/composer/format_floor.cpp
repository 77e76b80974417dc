#include "format_floor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "composer/diff/delta_cost.h"
#include "composer/diff/suffix_index.h"

namespace velmora::bench {

namespace {

// A match this long or longer is followed on from one position to the next
// without a search: a longer one starting inside it can be taken up as well
// where this one nears its end.
constexpr std::uint32_t kFollowWithoutSearch = 32;

enum class Kind : std::uint8_t { copy, insert, replace };

// The cheapest way found to stand at a position with a run of one kind open
// and the old file's cursor at one place.
struct State {
  std::uint64_t cost;
  std::uint32_t cursor;
  std::uint32_t run;  // bytes in the open run; 0 at the very start
  Kind kind;
};

// States kept per kind at every position: the cheapest ones, each at its own
// cursor.
constexpr std::size_t kStatesPerKind = 8;

class Parse {
 public:
  explicit Parse(std::span<const std::uint8_t> old) : old_(old), m_(static_cast<std::uint32_t>(old.size())) {
    here_.push_back(State{0, 0, 0, Kind::insert});
  }

  // Moves every state over new byte `b`, with `matches` the places of the
  // longest match there.
  void step(std::uint8_t b, std::span<const composer::diff::Occurrence> matches) {
    next_.clear();
    for (const State& s : here_) {
      if (s.cursor < m_ && old_[s.cursor] == b) offer(s, Kind::copy, s.cursor + 1, composer::diff::copy_step(run_of(s, Kind::copy)));
      offer(s, Kind::insert, s.cursor, composer::diff::literal_step(run_of(s, Kind::insert)));
      if (s.cursor < m_) offer(s, Kind::replace, s.cursor + 1, composer::diff::literal_step(run_of(s, Kind::replace)));
      for (const composer::diff::Occurrence& match : matches)
        if (match.position != s.cursor)
          offer_fresh(State{s.cost + composer::diff::seek_cost(static_cast<std::int64_t>(match.position) - std::int64_t{s.cursor}) +
                                composer::diff::copy_step(0),
                            static_cast<std::uint32_t>(match.position + 1), 1, Kind::copy});
    }
    keep_cheapest();
  }

  std::uint64_t cheapest() const {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const State& s : here_) best = std::min(best, s.cost);
    return best;
  }

 private:
  static std::uint32_t run_of(const State& s, Kind kind) { return s.kind == kind ? s.run : 0; }

  void offer(const State& s, Kind kind, std::uint32_t cursor, std::uint64_t price) {
    offer_fresh(State{s.cost + price, cursor, s.kind == kind ? s.run + 1 : 1, kind});
  }

  void offer_fresh(const State& s) {
    for (State& t : next_) {
      if (t.cursor == s.cursor && t.kind == s.kind) {
        if (s.cost < t.cost) t = s;
        return;
      }
    }
    next_.push_back(s);
  }

  void keep_cheapest() {
    std::sort(next_.begin(), next_.end(), [](const State& a, const State& b) { return a.cost < b.cost; });
    here_.clear();
    std::array<std::size_t, 3> kept{};
    for (const State& s : next_)
      if (kept[static_cast<std::size_t>(s.kind)]++ < kStatesPerKind) here_.push_back(s);
  }

  std::span<const std::uint8_t> old_;
  std::uint32_t m_;
  std::vector<State> here_;
  std::vector<State> next_;
};

}  // namespace

std::uint64_t estimate_format_floor(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu) {
  if (neu.empty()) return 0;
  // One array whatever the file's size: the same longest match every time.
  const composer::diff::SuffixIndex index(old, std::numeric_limits<std::size_t>::max());
  Parse parse(old);
  composer::diff::Occurrence match;
  for (std::size_t i = 0; i < neu.size(); ++i) {
    match = match.length > kFollowWithoutSearch ? composer::diff::Occurrence{match.position + 1, match.length - 1}
                                                : index.longest(neu.subspan(i));
    parse.step(neu[i], std::span<const composer::diff::Occurrence>(&match, match.length > 0 ? 1 : 0));
  }
  return parse.cheapest();
}

}  // namespace velmora::bench
