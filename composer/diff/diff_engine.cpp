#include "composer/diff/diff_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "composer/diff/common_prefix.h"
#include "composer/diff/delta_cost.h"
#include "composer/diff/match_finder.h"
#include "composer/diff/old_index.h"
#include "composer/diff/suffix_index.h"

namespace velmora::composer::diff {

namespace {

// Rival states kept per position, by the kind of their open run. Literal runs
// (replace, insert) spawn a rival at every byte; capping them keeps room for
// the copies that end them.
constexpr std::size_t kMaxCopyStates = 8;
constexpr std::size_t kMaxLiteralStates = 4;
constexpr std::uint64_t kSlack = 8;                 // a state dearer than the best by more is dropped
constexpr std::uint32_t kTakeWhole = 48;            // an agreeing run this long is taken whole...
constexpr std::uint32_t kTakeWholeContested = 256;  // ...or this long while rivals that don't agree are alive
constexpr std::size_t kMaxActive = 16;    // recorded matches offered for re-entry at once
constexpr std::size_t kMaxCandidates = 8;
constexpr int kPlacesWeighed = 8;                   // longest places of the old file weighed for the nearest
constexpr std::size_t kMinPlace = 4;                // shortest match such a place may hold
constexpr std::uint32_t kFollowWithoutSearch = 32;  // a match this long is moved on, not searched again
constexpr std::int64_t kNeighbour = 2;              // seeks this short are one byte: every such place is weighed
constexpr std::size_t kMaxNodes = std::size_t{1} << 16;  // node pool size that forces a commit
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

enum class RunKind : std::uint8_t { none, copy, replace, insert };

// A run of one command kind on a state's path; the run ends where the next
// node of the path starts.
struct Node {
  std::uint32_t parent;
  std::uint32_t start;   // new position of the run's first byte
  std::uint32_t cursor;  // old position when the run starts
  RunKind kind;
};

struct State {
  std::uint64_t cost;
  std::uint32_t cursor;  // old position
  std::uint32_t run;     // bytes in the open run
  std::uint32_t node;    // the open run's node, or its parent while `fresh`
  RunKind kind;
  bool fresh;                   // the open run starts at the current position (node not yet made)
  std::uint32_t start_cursor;   // for a fresh run: the cursor where it starts
};

class Parser {
 public:
  Parser(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu, std::vector<Match> matches)
      : old_(old), new_(neu), matches_(std::move(matches)), m_(static_cast<std::uint32_t>(old.size())),
        n_(static_cast<std::uint32_t>(neu.size())) {}

  std::vector<DeltaEdit> run(const std::function<void(std::uint64_t)>& progress) {
    nodes_.push_back(Node{kNoNode, 0, 0, RunKind::none});
    states_.push_back(State{0, 0, 0, 0, RunKind::none, false, 0});
    std::uint32_t i = 0;
    std::uint64_t next_report = 1 << 20;
    while (i < n_) {
      if (progress && i >= next_report) {
        progress(i);
        next_report = std::uint64_t{i} + (1 << 20);
      }
      step(i);
      ++i;
      i = take_whole_run(i);
      if (nodes_.size() > kMaxNodes) commit_best();
    }
    const State& best = *std::min_element(states_.begin(), states_.end(),
                                          [](const State& a, const State& b) { return a.cost < b.cost; });
    emit_path(best.node, n_, true);
    return std::move(edits_);
  }

 private:
  bool can_copy(std::uint32_t cursor, std::uint32_t i) const { return cursor < m_ && old_[cursor] == new_[i]; }

  // Moves every state over new[i] by every command that fits.
  void step(std::uint32_t i) {
    gather_candidates(i);
    next_.clear();
    for (std::uint16_t slot : used_slots_) slots_[slot] = kNoSlot;
    used_slots_.clear();
    for (const State& s : states_) {
      const std::uint32_t c = s.cursor;
      if (c < m_) {
        const bool agrees = old_[c] == new_[i];
        if (agrees) extend(s, RunKind::copy, c + 1, copy_step(s.kind == RunKind::copy ? s.run : 0));
        // Replacing a byte a copy could take costs no less than copying it
        // and replacing from the next byte on.
        if (!agrees || s.kind != RunKind::copy)
          extend(s, RunKind::replace, c + 1, literal_step(s.kind == RunKind::replace ? s.run : 0));
      }
      extend(s, RunKind::insert, c, literal_step(s.kind == RunKind::insert ? s.run : 0));
    }
    // A seek to a candidate is offered once, from the state it is cheapest from.
    for (std::uint32_t p : candidates_) {
      const State* from = nullptr;
      std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
      for (const State& s : states_) {
        if (s.cursor == p || s.cost >= cost) continue;
        const std::uint64_t c = s.cost + seek_cost(std::int64_t{p} - std::int64_t{s.cursor});
        if (c < cost) {
          cost = c;
          from = &s;
        }
      }
      if (from) offer(State{cost + copy_step(0), p + 1, 1, from->node, RunKind::copy, true, p});
    }
    keep_best(i);
  }

  void extend(const State& s, RunKind kind, std::uint32_t cursor, std::uint64_t price) {
    if (s.kind == kind) {
      offer(State{s.cost + price, cursor, s.run + 1, s.node, kind, false, 0});
    } else {
      const std::uint32_t start_cursor = kind == RunKind::insert ? s.cursor : cursor - 1;
      offer(State{s.cost + price, cursor, 1, s.node, kind, true, start_cursor});
    }
  }

  // Keeps the cheapest state for each cursor and open command kind.
  void offer(const State& s) {
    // An open-addressed table from (cursor, kind) to the state's place in
    // next_, emptied after every byte through the list of slots used.
    const std::uint32_t key = s.cursor * 4 + static_cast<std::uint32_t>(s.kind);
    std::size_t slot = (key * 0x9E3779B1u) >> (32 - kSlotBits);
    while (slots_[slot] != kNoSlot) {
      State& t = next_[slots_[slot]];
      if (t.cursor == s.cursor && t.kind == s.kind) {
        if (s.cost < t.cost) t = s;
        return;
      }
      slot = (slot + 1) & (kSlots - 1);
    }
    slots_[slot] = static_cast<std::uint16_t>(next_.size());
    used_slots_.push_back(static_cast<std::uint16_t>(slot));
    next_.push_back(s);
  }

  // Keeps the cheapest states of each kind within kSlack of the cheapest of
  // all, in order of cost (then kind): costs differ by a few bytes, so a
  // counting sort by the difference does it.
  void keep_best(std::uint32_t i) {
    std::uint64_t cheapest = std::numeric_limits<std::uint64_t>::max();
    for (const State& s : next_) cheapest = std::min(cheapest, s.cost);
    constexpr std::size_t kKinds = 4;
    std::array<std::uint32_t, (kSlack + 1) * kKinds + 1> first{};
    const auto bucket = [cheapest](const State& s) {
      return static_cast<std::size_t>(s.cost - cheapest) * kKinds + static_cast<std::size_t>(s.kind);
    };
    for (const State& s : next_)
      if (s.cost - cheapest <= kSlack) ++first[bucket(s) + 1];
    for (std::size_t b = 1; b < first.size(); ++b) first[b] += first[b - 1];
    sorted_.resize(first.back());
    for (const State& s : next_)
      if (s.cost - cheapest <= kSlack) sorted_[first[bucket(s)]++] = s;
    states_.clear();
    std::size_t kept[kKinds] = {0, 0, 0, 0};
    for (State s : sorted_) {
      std::size_t& count = kept[static_cast<int>(s.kind)];
      if (count == (s.kind == RunKind::copy ? kMaxCopyStates : kMaxLiteralStates)) continue;
      ++count;
      if (s.fresh) {
        nodes_.push_back(Node{s.node, i, s.start_cursor, s.kind});
        s.node = static_cast<std::uint32_t>(nodes_.size() - 1);
        s.fresh = false;
      }
      states_.push_back(s);
    }
  }

  // Offers as seek targets the recorded matches that begin here, and once
  // the best state's bytes stop agreeing: the longest match in the old file,
  // the nearest to the cursor of its longest places, the recorded matches
  // that cover this position, and the cursor's near neighbours.
  void gather_candidates(std::uint32_t i) {
    candidates_.clear();
    while (next_match_ < matches_.size() && matches_[next_match_].new_start <= i) {
      const Match& mt = matches_[next_match_++];
      if (mt.new_start + mt.length <= i) continue;
      add_candidate(mt.old_start + (i - mt.new_start));
      if (active_.size() == kMaxActive) active_.erase(active_.begin());
      active_.push_back(mt);
    }
    std::erase_if(active_, [i](const Match& mt) { return mt.new_start + mt.length <= i; });
    const std::uint32_t cursor = states_.front().cursor;
    if (can_copy(cursor, i)) return;
    find_places(i, cursor);
    if (longest_.length > 0) add_candidate(longest_.position);
    if (nearest_.length > 0) add_candidate(nearest_.position);
    for (const Match& mt : active_) add_candidate(mt.old_start + (i - mt.new_start));
    for (std::int64_t d = -kNeighbour; d <= kNeighbour; ++d) {
      const std::int64_t p = std::int64_t{cursor} + d;
      if (d != 0 && p >= 0 && p < m_ && agreement_at(i, static_cast<std::uint32_t>(p), 2) == 2)
        add_candidate(static_cast<std::uint32_t>(p));
    }
  }

  // Sets longest_ and nearest_ for new[i..]: a search of the suffix index, or
  // the last one's places moved on a byte while the longest match is long.
  void find_places(std::uint32_t i, std::uint32_t cursor) {
    if (places_at_ + 1 == i && longest_.length > kFollowWithoutSearch) {
      longest_ = Occurrence{longest_.position + 1, longest_.length - 1};
      nearest_ = nearest_.length > 1 ? Occurrence{nearest_.position + 1, nearest_.length - 1} : Occurrence{};
      places_at_ = i;
      return;
    }
    places_at_ = i;
    longest_ = nearest_ = Occurrence{};
    // The suffix array is sorted the first time it is needed: files that
    // differ only where the match finder's alignments reach never need it.
    if (!suffixes_) suffixes_.emplace(old_);
    if (n_ - i < kMinPlace || !suffixes_->may_hold_four(new_.data() + i)) return;  // too short to pay for a seek
    std::uint64_t nearest_distance = std::numeric_limits<std::uint64_t>::max();
    suffixes_->for_each_occurrence(new_.subspan(i), kMinPlace, kPlacesWeighed, [&](const Occurrence& o) {
      if (longest_.length == 0) longest_ = o;
      const std::uint64_t d = o.position > cursor ? o.position - cursor : cursor - o.position;
      if (d < nearest_distance) {
        nearest_distance = d;
        nearest_ = o;
      }
      return true;
    });
  }

  void add_candidate(std::uint32_t cursor) {
    if (candidates_.size() < kMaxCandidates && std::find(candidates_.begin(), candidates_.end(), cursor) == candidates_.end())
      candidates_.push_back(cursor);
  }

  // When the best state is copying and its bytes go on agreeing for a long
  // run, few rivals can gain inside it: one copying the same bytes from
  // elsewhere (repeated text) may need no seek where the best one will, so it
  // is kept and the run taken as far as it agrees. Other rivals are dropped,
  // once the run is long enough that they could not catch up (measured on
  // text with many scattered edits, they sometimes do within 256 bytes).
  std::uint32_t take_whole_run(std::uint32_t i) {
    const State& best = states_.front();
    if (best.kind != RunKind::copy || i >= n_ || best.cursor >= m_) return i;
    std::uint32_t r = agreement_at(i, best.cursor, n_);
    if (r < kTakeWhole) return i;
    kept_.clear();
    bool contested = false;  // a rival that does not copy these bytes is alive
    for (const State& s : states_) {
      if (s.kind != RunKind::copy) {
        // A literal run that branched off the best one's copy run stands on
        // its alignment, or behind on it: it can't gain. One elsewhere may.
        const bool branched = s.cursor <= best.cursor && best.cursor - s.cursor <= best.run;
        if (!branched) contested = true;
        continue;
      }
      const std::uint32_t a = &s == &best ? r : agreement_at(i, s.cursor, r);
      if (a < kTakeWhole) {
        contested = true;
        continue;
      }
      r = std::min(r, a);
      kept_.push_back(s);
    }
    if (contested && r < kTakeWholeContested) return i;
    for (State& s : kept_) {
      s.cost += copy_cost(std::uint64_t{s.run} + r) - copy_cost(s.run);
      s.run += r;
      s.cursor += r;
    }
    std::stable_sort(kept_.begin(), kept_.end(), [](const State& a, const State& b) { return a.cost < b.cost; });
    states_.swap(kept_);
    if (states_.size() == 1) commit_best();
    return i + r;
  }

  // How far new[i..] agrees with old[cursor..], counting up to `limit` bytes.
  std::uint32_t agreement_at(std::uint32_t i, std::uint32_t cursor, std::uint32_t limit) const {
    if (cursor >= m_) return 0;
    const std::size_t max = std::min<std::size_t>({limit, n_ - i, m_ - cursor});
    if (max >= 8) {  // most rivals disagree at once
      std::uint64_t a, b;
      std::memcpy(&a, new_.data() + i, 8);
      std::memcpy(&b, old_.data() + cursor, 8);
      if (a != b) return 0;
    }
    return static_cast<std::uint32_t>(common_prefix(new_.data() + i, old_.data() + cursor, max));
  }

  // Emits the best state's path up to its open run and makes that run the
  // root of a fresh node pool; the other states are dropped.
  void commit_best() {
    auto best = std::min_element(states_.begin(), states_.end(),
                                 [](const State& a, const State& b) { return a.cost < b.cost; });
    State keep = *best;
    emit_path(keep.node, 0, false);
    Node open = nodes_[keep.node];
    open.parent = kNoNode;
    nodes_.clear();
    nodes_.push_back(open);
    keep.node = 0;
    states_.assign(1, keep);
  }

  // Emits the runs of the path ending in `node`; the last one (ending at
  // `end`) only if `include_last`.
  void emit_path(std::uint32_t node, std::uint32_t end, bool include_last) {
    path_.clear();
    for (std::uint32_t k = node; k != kNoNode; k = nodes_[k].parent) path_.push_back(k);
    std::reverse(path_.begin(), path_.end());
    for (std::size_t j = 0; j + 1 < path_.size(); ++j) emit_run(nodes_[path_[j]], nodes_[path_[j + 1]].start);
    if (include_last) emit_run(nodes_[path_.back()], end);
  }

  void emit_run(const Node& node, std::uint32_t end) {
    const auto length = static_cast<std::int32_t>(end - node.start);
    if (end <= node.start || node.kind == RunKind::none) return;
    if (node.kind == RunKind::insert) {
      push(DeltaEdit{DeltaEdit::Kind::insert, length, node.start});
      return;
    }
    if (node.cursor != cursor_)
      push(DeltaEdit{DeltaEdit::Kind::seek, static_cast<std::int32_t>(std::int64_t{node.cursor} - cursor_), 0});
    push(DeltaEdit{node.kind == RunKind::copy ? DeltaEdit::Kind::copy : DeltaEdit::Kind::replace, length, node.start});
    cursor_ = node.cursor + static_cast<std::uint32_t>(length);
  }

  void push(const DeltaEdit& e) {
    if (!edits_.empty() && edits_.back().kind == e.kind && e.kind != DeltaEdit::Kind::seek) {
      edits_.back().value += e.value;  // runs of one kind that meet are one run
      return;
    }
    edits_.push_back(e);
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  std::vector<Match> matches_;
  std::optional<SuffixIndex> suffixes_;
  Occurrence longest_;  // the longest match at places_at_
  Occurrence nearest_;  // the one of its longest places nearest the best cursor
  std::uint32_t places_at_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t m_;
  std::uint32_t n_;
  std::vector<Node> nodes_;
  std::vector<State> states_;
  std::vector<State> next_;
  std::vector<State> kept_;
  std::vector<State> sorted_;
  static constexpr unsigned kSlotBits = 10;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::uint16_t kNoSlot = 0xFFFF;
  std::vector<std::uint16_t> slots_ = std::vector<std::uint16_t>(kSlots, kNoSlot);
  std::vector<std::uint16_t> used_slots_;
  std::vector<std::uint32_t> candidates_;
  std::vector<Match> active_;
  std::size_t next_match_ = 0;
  std::vector<std::uint32_t> path_;
  std::uint32_t cursor_ = 0;  // the old file's cursor after the edits emitted so far
  std::vector<DeltaEdit> edits_;
};

}  // namespace

std::vector<DeltaEdit> diff_written(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                   const DiffProgress& progress) {
  const std::uint64_t total = old.size() + 2 * std::uint64_t{neu.size()};
  auto report = [&](std::uint64_t base) {
    return [&progress, base, total](std::uint64_t done) {
      if (progress) progress(base + done, total);
    };
  };
  if (progress) progress(0, total);
  std::vector<Match> matches;
  {
    const OldIndex index(old);
    matches = find_matches(old, neu, index, report(old.size()));
  }
  std::vector<DeltaEdit> edits = Parser(old, neu, std::move(matches)).run(report(old.size() + neu.size()));
  if (progress) progress(total, total);
  return edits;
}

}  // namespace velmora::composer::diff
