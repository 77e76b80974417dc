// The diff engine for the written form: the data commands that rebuild a new
// file from an old one, chosen to make the patch stream as small as this
// format allows.
//
// Two passes. The match finder records where pieces of the new file occur in
// the old one, following alignments and searching a hash index of the old
// file nearest the cursor first. The parser then walks the new file byte by
// byte keeping a few rival states (where the old file's cursor stands, which
// command is open and how long it is, and the exact stream bytes spent so
// far) and moves each on by every command that fits: copy at the cursor,
// replace (the cursor moves on with the new bytes), insert (the cursor
// stays), or seek and copy there. The places it may seek to are the recorded
// matches, the cursor's one-byte neighbours, and wherever the bytes stop
// agreeing the longest match anywhere in the old file and the nearest of its
// longest places, from a suffix array of the old file. Prices are the exact
// byte costs of the stream's command forms, run splits included
// (composer/diff/delta_cost.h), so the cheapest state at the end is the smallest
// stream over the choices considered. Long agreeing runs are taken whole,
// which keeps near-identical files at memory speed.
// Writing the chosen edits as stream commands is composer/compose/edit_writer.h's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "composer/diff/diff.h"

namespace velmora::composer::diff {

// The edits (copy, replace, insert, seek) that turn `old` into `neu` in the
// written form, priced exactly as above, the old file's cursor starting at 0.
// Both files must be shorter than 2^31 bytes (diff.h's diff checks). No two
// neighbouring edits are of the same kind.
std::vector<DeltaEdit> diff_written(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                                   const DiffProgress& progress);

}  // namespace velmora::composer::diff
