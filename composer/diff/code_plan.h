// The program-aware half of the diff: for an old and a new x86 or x86-64
// program, the map of where the old one's addresses went, taken from the
// regions the byte diff matched, or from the references in them: where
// each field and the address it reaches stand in the new program, the
// shift most of them give at each address (when that predicts enough more
// references right to pay for its further shifts). Writing the edits with it (the `codemap`
// and `addcode` commands) is the composer's edit writer's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "composer/diff/diff.h"
#include "stream/code/address_map.h"
#include "stream/code/program_view.h"

namespace velmora::composer::diff {

// The shortest matched region that gives the map a shift: shorter matches
// are as often chance as code that moved.
inline constexpr std::uint64_t kLeastMappedRegion = 24;

struct CodePlan {
  stream::code::ProgramView view;  // the old program's
  stream::code::AddressMap map;
};

// The plan for rebuilding `neu` from `old` with `edits` (copy, add, insert
// and seek, the cursor starting at 0, where `old` starts at `old_start`:
// the old file may stand among others laid end to end), or nothing when
// either file is no program the view knows, they are of different
// machines, or no matched region maps an address. Matches outside `old`
// are left out.
std::optional<CodePlan> plan_code(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                  std::span<const DeltaEdit> edits, std::uint64_t old_start = 0);

// How well a plan's predictions do, over the adds of `edits` it is used on.
struct CodeReport {
  std::uint64_t references = 0;  // reference fields the predictions found
  std::uint64_t right = 0;       // of them, predicted as the new file holds them
};

// The report for `plan` on every add of `edits` (as plan_code takes them).
CodeReport report_code(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                       std::span<const DeltaEdit> edits, const CodePlan& plan);

}  // namespace velmora::composer::diff
