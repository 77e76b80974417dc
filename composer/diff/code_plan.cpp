#include "composer/diff/code_plan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "stream/code/code_predictor.h"

namespace velmora::composer::diff {
namespace {

using stream::code::ProgramView;
using stream::code::Segment;
using stream::code::Shift;

// A matched stretch in addresses: `length` bytes from the old program's
// address `from`, at `to` in the new one.
struct Region {
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t length;
};

// The bytes from `offset` to the end of the segment holding it (0: none
// holds it), and the segment.
std::pair<const Segment*, std::uint64_t> segment_run(const ProgramView& view, std::uint64_t offset) {
  const Segment* s = view.segment_at(offset);
  return {s, s ? s->offset + s->size - offset : 0};
}

// Where the next segment at or after `offset` starts, or UINT64_MAX.
std::uint64_t next_segment(const ProgramView& view, std::uint64_t offset) {
  for (const Segment& s : view.segments)
    if (s.offset > offset) return s.offset;
  return UINT64_MAX;
}

// The old-to-new match of `length` bytes at `old_at`/`new_at`, cut where
// either side changes segment, as regions in addresses.
void add_regions(const ProgramView& old_view, const ProgramView& new_view, std::uint64_t old_at, std::uint64_t new_at,
                 std::uint64_t length, std::vector<Region>& regions) {
  while (length > 0) {
    const auto [os, orun] = segment_run(old_view, old_at);
    const auto [ns, nrun] = segment_run(new_view, new_at);
    std::uint64_t step = 0;
    if (os == nullptr || ns == nullptr) {
      const std::uint64_t to_old = os ? orun : next_segment(old_view, old_at) - old_at;
      const std::uint64_t to_new = ns ? nrun : next_segment(new_view, new_at) - new_at;
      step = std::min({length, to_old, to_new});
    } else {
      step = std::min({length, orun, nrun});
      if (step >= kLeastMappedRegion)
        regions.push_back({ProgramView::address_of(*os, old_at), ProgramView::address_of(*ns, new_at), step});
    }
    old_at += step;
    new_at += step;
    length -= step;
  }
}

// The shifts of `regions`: sorted by old address, overlaps settled in favour
// of the one that starts first, neighbours of the same shift merged.
std::vector<Shift> shifts_of(std::vector<Region> regions) {
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
    return a.from != b.from ? a.from < b.from : a.length > b.length;
  });
  std::vector<Shift> shifts;
  std::uint64_t covered = 0;
  for (const Region& r : regions) {
    if (r.from + r.length <= covered) continue;
    const std::uint64_t from = std::max(r.from, covered);
    const auto by = static_cast<std::int64_t>(r.to - r.from);
    covered = r.from + r.length;
    if (!shifts.empty() && shifts.back().by == by) continue;
    if (!shifts.empty() && shifts.back().from == from) shifts.pop_back();
    shifts.push_back({from, by});
  }
  return shifts;
}

// Calls `match(old_at, new_at, length, kind)` for each copy and add of
// `edits` that reads `old` (standing at `old_start` among the old files laid
// end to end): where it starts in `old` and in the new file.
template <class Match>
void for_each_match(std::span<const DeltaEdit> edits, std::uint64_t old_start, std::uint64_t old_size, Match&& match) {
  std::int64_t cursor = 0;
  std::uint64_t written = 0;
  for (const DeltaEdit& e : edits) {
    if (e.kind == DeltaEdit::Kind::seek) {
      cursor += e.value;
      continue;
    }
    const auto length = static_cast<std::uint64_t>(e.value);
    const auto at = static_cast<std::uint64_t>(cursor);
    const bool inside = at >= old_start && at - old_start <= old_size && length <= old_size - (at - old_start);
    if ((e.kind == DeltaEdit::Kind::copy || e.kind == DeltaEdit::Kind::add) && inside)
      match(at - old_start, written, length, e.kind);
    if (e.kind != DeltaEdit::Kind::insert) cursor += e.value;
    written += length;
  }
}

// How many more references a map must predict right for each shift it adds.
constexpr std::uint64_t kRightPerShift = 3;

// Where the references of the matched regions say the old addresses went:
// each field's own address and the address it reaches, old and new, and
// how many fields the plan predicts right.
struct Votes {
  std::vector<Shift> votes;  // old address, new minus old; unsorted
  std::uint64_t right = 0;
};

Votes vote(const CodePlan& plan, const ProgramView& new_view, std::span<const std::uint8_t> old,
           std::span<const std::uint8_t> neu, std::span<const DeltaEdit> edits, std::uint64_t old_start) {
  struct Context {
    const CodePlan& plan;
    const ProgramView& old_view;
    const ProgramView& new_view;
    std::span<const std::uint8_t> neu;
    std::uint64_t begin, new_begin;
    Votes out;
  };
  Context context{plan, plan.view, new_view, neu, 0, 0, {}};
  const auto note = [](void* c, const stream::code::CodePredictor::Field& f) {
    Context& x = *static_cast<Context*>(c);
    const std::uint64_t new_at = x.new_begin + (f.at - x.begin);
    const Segment* os = x.old_view.segment_at(f.at);
    const Segment* ns = x.new_view.segment_at(new_at);
    if (os == nullptr || ns == nullptr || new_at + f.width > x.neu.size()) return;
    std::uint64_t value = 0;
    for (unsigned k = 0; k < f.width; ++k) value |= std::uint64_t{x.neu[new_at + k]} << (8 * k);
    const std::uint64_t old_field = ProgramView::address_of(*os, f.at);
    const std::uint64_t new_field = ProgramView::address_of(*ns, new_at);
    std::uint64_t target = f.pc_relative
                               ? new_field + 4 + static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(value)})
                               : f.base + value;
    if (x.old_view.pointer_width == 4) target &= 0xFFFF'FFFF;
    x.out.votes.push_back({old_field, static_cast<std::int64_t>(new_field - old_field)});
    // A reference that now leaves the image says nothing of where its
    // target went.
    if (x.new_view.holds_address(target)) x.out.votes.push_back({f.target, static_cast<std::int64_t>(target - f.target)});
    // The value the prediction gives the field, as the predictor aims it.
    const auto project = [&x](std::uint64_t address) { return x.plan.map.project(address, x.old_view); };
    const std::uint64_t aimed = f.pc_relative ? project(f.target) - project(old_field) - 4 : project(f.target) - f.base;
    const std::uint64_t mask = f.width == 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * f.width)) - 1;
    x.out.right += (aimed & mask) == (value & mask);
  };
  std::vector<std::uint8_t> predicted;
  for_each_match(edits, old_start, old.size(), [&](std::uint64_t at, std::uint64_t new_at, std::uint64_t length, DeltaEdit::Kind) {
    predicted.resize(static_cast<std::size_t>(length));
    context.begin = at;
    context.new_begin = new_at;
    stream::code::predict_stretch(plan.view, plan.map, old, at, at + length, predicted.data(), nullptr, note, &context);
  });
  return std::move(context.out);
}

// The shifts the votes call for: at each old address the shift most of its
// votes give, and a new shift wherever that changes.
std::vector<Shift> shifts_of_votes(std::vector<Shift> votes) {
  std::sort(votes.begin(), votes.end(), [](const Shift& a, const Shift& b) {
    return a.from != b.from ? a.from < b.from : a.by < b.by;
  });
  std::vector<Shift> shifts;
  for (std::size_t k = 0; k < votes.size();) {
    std::size_t best = k, best_count = 0;
    std::size_t end = k;
    while (end < votes.size() && votes[end].from == votes[k].from) {
      std::size_t run = end;
      while (run < votes.size() && votes[run].from == votes[k].from && votes[run].by == votes[end].by) ++run;
      if (run - end > best_count) {
        best = end;
        best_count = run - end;
      }
      end = run;
    }
    if (shifts.empty() || shifts.back().by != votes[best].by) shifts.push_back(votes[best]);
    k = end;
  }
  return shifts;
}

}  // namespace

std::optional<CodePlan> plan_code(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                  std::span<const DeltaEdit> edits, std::uint64_t old_start) {
  stream::ProgramSpan old_bytes(old), new_bytes(neu);
  auto old_view = stream::code::read_program_view(old_bytes);
  const auto new_view = stream::code::read_program_view(new_bytes);
  if (!old_view || !new_view || old_view->machine != new_view->machine) return std::nullopt;
  // Addresses and shifts past 2^62 would not fit the map's varints.
  if (old_view->high >> 62 != 0 || new_view->high >> 62 != 0) return std::nullopt;
  std::vector<Region> regions;
  for_each_match(edits, old_start, old.size(), [&](std::uint64_t at, std::uint64_t new_at, std::uint64_t length, DeltaEdit::Kind) {
    add_regions(*old_view, *new_view, at, new_at, length, regions);
  });
  std::vector<Shift> shifts = shifts_of(std::move(regions));
  if (shifts.empty() || shifts.size() > stream::code::kMaxShifts) return std::nullopt;
  CodePlan plan{std::move(*old_view), stream::code::AddressMap(std::move(shifts))};
  const Votes votes = vote(plan, *new_view, old, neu, edits, old_start);
  std::vector<Shift> voted = shifts_of_votes(votes.votes);
  if (!voted.empty() && voted.size() <= stream::code::kMaxShifts) {
    CodePlan by_votes{plan.view, stream::code::AddressMap(std::move(voted))};
    // A shift costs the stream a few bytes, a reference predicted wrong a
    // few more: the votes' map is taken where it pays for its shifts.
    const std::uint64_t right = vote(by_votes, *new_view, old, neu, edits, old_start).right;
    const std::uint64_t more_shifts = by_votes.map.shifts().size() - std::min(by_votes.map.shifts().size(), plan.map.shifts().size());
    if (right > votes.right + kRightPerShift * more_shifts) return by_votes;
  }
  return plan;
}

CodeReport report_code(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                       std::span<const DeltaEdit> edits, const CodePlan& plan) {
  struct Fields {
    std::vector<std::pair<std::uint64_t, unsigned>> found;
  } fields;
  const auto note = [](void* context, const stream::code::CodePredictor::Field& f) {
    static_cast<Fields*>(context)->found.emplace_back(f.at, f.width);
  };
  CodeReport report;
  std::vector<std::uint8_t> predicted;
  for_each_match(edits, 0, old.size(), [&](std::uint64_t begin, std::uint64_t new_at, std::uint64_t length, DeltaEdit::Kind kind) {
    if (kind != DeltaEdit::Kind::add) return;
    predicted.resize(static_cast<std::size_t>(length));
    fields.found.clear();
    stream::code::predict_stretch(plan.view, plan.map, old, begin, begin + length, predicted.data(), nullptr, note, &fields);
    for (const auto& [at, width] : fields.found) {
      const auto k = static_cast<std::ptrdiff_t>(at - begin);
      ++report.references;
      report.right += std::equal(predicted.begin() + k, predicted.begin() + k + width,
                                 neu.begin() + static_cast<std::ptrdiff_t>(new_at) + k);
    }
  });
  return report;
}

}  // namespace velmora::composer::diff
