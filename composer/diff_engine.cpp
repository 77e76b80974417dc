#include "composer/diff_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "composer/common_prefix.h"
#include "composer/delta_cost.h"
#include "composer/match_finder.h"
#include "composer/old_index.h"

namespace velmora {

namespace {

using delta::Match;

// Rival states kept per position, by the kind of their open run. Literal runs
// (replace, insert) spawn a rival at every byte; capping them keeps room for
// the copies that end them.
constexpr std::size_t kMaxCopyStates = 4;
constexpr std::size_t kMaxLiteralStates = 2;
constexpr std::uint64_t kSlack = 8;       // a state dearer than the best by more is dropped
constexpr std::uint32_t kTakeWhole = 48;  // an agreeing run this long is taken whole by the best state
constexpr std::size_t kMaxActive = 16;    // recorded matches offered for re-entry at once
constexpr std::size_t kMaxCandidates = 8;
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
    for (const State& s : states_) {
      const std::uint32_t c = s.cursor;
      if (c < m_) {
        if (old_[c] == new_[i]) extend(s, RunKind::copy, c + 1, delta::copy_step(s.kind == RunKind::copy ? s.run : 0));
        extend(s, RunKind::replace, c + 1, delta::literal_step(s.kind == RunKind::replace ? s.run : 0));
      }
      extend(s, RunKind::insert, c, delta::literal_step(s.kind == RunKind::insert ? s.run : 0));
      for (std::uint32_t p : candidates_) {
        if (p == c) continue;
        const std::uint64_t price = delta::seek_cost(std::int64_t{p} - std::int64_t{c}) + delta::copy_step(0);
        offer(State{s.cost + price, p + 1, 1, s.node, RunKind::copy, true, p});
      }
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
    for (State& t : next_) {
      if (t.cursor == s.cursor && t.kind == s.kind) {
        if (s.cost < t.cost) t = s;
        return;
      }
    }
    next_.push_back(s);
  }

  void keep_best(std::uint32_t i) {
    std::sort(next_.begin(), next_.end(), [](const State& a, const State& b) {
      return a.cost != b.cost ? a.cost < b.cost : a.kind < b.kind;
    });
    const std::uint64_t limit = next_.front().cost + kSlack;
    states_.clear();
    std::size_t kept[4] = {0, 0, 0, 0};
    for (State s : next_) {
      if (s.cost > limit) break;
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

  // Offers the recorded matches as seek targets: those that begin here, and
  // all that cover this position once the best state's bytes stop agreeing.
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
    if (!can_copy(states_.front().cursor, i))
      for (const Match& mt : active_) add_candidate(mt.old_start + (i - mt.new_start));
  }

  void add_candidate(std::uint32_t cursor) {
    if (candidates_.size() < kMaxCandidates && std::find(candidates_.begin(), candidates_.end(), cursor) == candidates_.end())
      candidates_.push_back(cursor);
  }

  // When the best state is copying and its bytes go on agreeing for a long
  // run, no rival can gain inside it: take the run whole and drop the rivals.
  std::uint32_t take_whole_run(std::uint32_t i) {
    State& best = states_.front();
    if (best.kind != RunKind::copy || i >= n_ || best.cursor >= m_) return i;
    const std::size_t limit = std::min<std::size_t>(n_ - i, m_ - best.cursor);
    if (limit < kTakeWhole) return i;
    std::uint64_t head, probe;
    std::memcpy(&head, new_.data() + i, 8);
    std::memcpy(&probe, old_.data() + best.cursor, 8);
    if (head != probe) return i;
    const auto r = static_cast<std::uint32_t>(delta::common_prefix(new_.data() + i, old_.data() + best.cursor, limit));
    if (r < kTakeWhole) return i;
    best.cost += delta::copy_cost(std::uint64_t{best.run} + r) - delta::copy_cost(best.run);
    best.run += r;
    best.cursor += r;
    states_.resize(1);
    commit_best();
    return i + r;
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
  std::uint32_t m_;
  std::uint32_t n_;
  std::vector<Node> nodes_;
  std::vector<State> states_;
  std::vector<State> next_;
  std::vector<std::uint32_t> candidates_;
  std::vector<Match> active_;
  std::size_t next_match_ = 0;
  std::vector<std::uint32_t> path_;
  std::uint32_t cursor_ = 0;  // the old file's cursor after the edits emitted so far
  std::vector<DeltaEdit> edits_;
};

}  // namespace

std::vector<DeltaEdit> diff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                           const DiffProgress& progress) {
  constexpr std::size_t kLimit = std::size_t{1} << 31;
  if (old.size() >= kLimit || neu.size() >= kLimit) throw std::invalid_argument("files of 2 GiB or more can't be diffed");
  const std::uint64_t total = old.size() + 2 * std::uint64_t{neu.size()};
  auto report = [&](std::uint64_t base) {
    return [&progress, base, total](std::uint64_t done) {
      if (progress) progress(base + done, total);
    };
  };
  if (progress) progress(0, total);
  const delta::OldIndex index(old);
  std::vector<Match> matches = delta::find_matches(old, neu, index, report(old.size()));
  std::vector<DeltaEdit> edits = Parser(old, neu, std::move(matches)).run(report(old.size() + neu.size()));
  if (progress) progress(total, total);
  return edits;
}

}  // namespace velmora
