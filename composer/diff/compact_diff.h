// The diff engine for the compact form: approximate matches carried as `add`
// edits (new minus old bytes, mostly zero), literal bytes between them, and
// seeks, priced by the compact form's estimate (composer/diff/compact_cost.h).
//
// From each position of the new file it takes the longest match anywhere in
// the old file (a suffix array; of its longest places the one worth most once
// the seeks there and back are paid), unless the alignment it is on (old
// position minus new position) already agrees nearly as well, or agrees for
// a good stretch within the next bytes, where no search is made at all: staying on one
// alignment makes the differences zero wherever the bytes agree, and bytes
// that moved by the same amount (an executable's addresses) repeat the same
// differences. Each match is extended forwards and backwards while at least
// half the bytes agree; what lies between two extended matches is inserted.
// Long stretches of zero differences become copies where the commands cost
// less than the zeros.
//
// For a nearly identical pair of large files (a data file's next release) a
// sparse hash index of the old file, searched nearest the alignment, takes
// the suffix array's place: its matches lie near the alignment, and the sort
// would take most of the time. A large new file is parsed in pieces, two at
// once, each after the first starting on the alignment of its own position.
//
// From kBlockIndexFrom bytes of old file on (but for an x86 or x86-64
// program, stream/code/program_view.h) (a game's packed data: entries
// moved, replaced and edited in place), and wherever the suffix array would
// not fit the budget, the index is a block index: every step-th position
// keyed by the 32 bytes there (old_index.h), about one byte of index per
// old byte at the default step of 8, and sparser as the budget asks. On such
// files it finds the moved entries as well as the suffix array does, in a
// fraction of the time and memory; the alignment is followed between them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "composer/diff/diff.h"

namespace velmora::composer::diff {

// The old file's size from which the block index is the default.
inline constexpr std::uint64_t kBlockIndexFrom = std::uint64_t{32} << 20;

// The edits (copy, add, insert, seek) that turn `old` into `neu` in the
// compact form, the old file's cursor starting at 0. Both files must be
// shorter than 2^63 bytes (diff.h's diff checks). No two neighbouring edits are
// of the same kind. `pricing`: the literal price; `budget`: the index's
// bound (diff.h).
std::vector<DeltaEdit> diff_compact(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                    const DiffProgress& progress, LiteralPricing pricing = LiteralPricing::per_file,
                                    const DiffBudget& budget = {});

}  // namespace velmora::composer::diff
