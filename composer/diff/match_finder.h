// The first pass of the diff engine: where pieces of the new file can be
// copied from in the old file. It walks the new file following one alignment
// (old position minus new position) while the bytes agree, and where they
// stop agreeing it looks for the next alignment: the same one after a few
// changed bytes, a small shift near the cursor (bytes inserted or removed),
// one of the recent alignments, or any place in the old file through the
// index. The matches it records are the places the parser may seek to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "composer/diff/old_index.h"

namespace velmora::composer::diff {

// new[new_start, new_start + length) equals old[old_start, old_start + length).
struct Match {
  std::uint32_t new_start;
  std::uint32_t old_start;
  std::uint32_t length;
};

// Matches between `old` and `neu`, sorted by new_start. Both files must be
// shorter than 2^31 bytes. `progress`, if set, is called now and then with the
// number of bytes of `neu` walked so far.
std::vector<Match> find_matches(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                const OldIndex& index,
                                const std::function<void(std::uint64_t)>& progress = {});

}  // namespace velmora::composer::diff
