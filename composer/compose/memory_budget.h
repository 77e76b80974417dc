// The composition's memory budget and how it is shared out: the one rule
// that `mkpatch --memory`, a Script's memory_budget and the composition
// follow.
//
// - Half bounds the diff's index of an old file (beyond, the diff takes a
//   sparser index and says so).
// - The mapped versions' pages held at once are bounded by a quarter, and by
//   one and a quarter times the largest version (64 MiB at least), so that
//   a pair's two versions are let go of about once a pass over them.
// - The rest is the edits', the sections' and the program's own.
#pragma once

#include <cstdint>

namespace velmora::composer {

// The least budget a composition takes: the program itself and a file's
// sections need a few MiB whatever the files.
inline constexpr std::uint64_t kLeastMemoryBudget = std::uint64_t{16} << 20;

// What this machine can spare for a composition: half its physical memory
// (4 GiB where the system doesn't tell).
std::uint64_t default_memory_budget();

// The budget's shares for a composition whose largest version has
// `largest_version` bytes.
struct MemoryShares {
  std::uint64_t index_bytes = 0;  // the diff's index of one old file
  std::uint64_t pages_bytes = 0;  // the mapped versions' pages held at once
};

// The shares of `budget` (0: default_memory_budget()), by the rule above.
MemoryShares share_memory(std::uint64_t budget, std::uint64_t largest_version);

}  // namespace velmora::composer
