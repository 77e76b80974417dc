// The diff engine: the data commands that rebuild a new file from an old one,
// chosen to make the patch stream as small as this format allows.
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
// Writing the chosen edits as stream commands is edit_writer.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "composer/diff/diff.h"
#include "composer/stream_form.h"

namespace velmora {

// Called now and then with work done and total work, in arbitrary units.
using DiffProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The edits that turn `old` into `neu` in `form`, starting with the old
// file's cursor at 0: for the written form copy, replace, insert and seek
// priced exactly as above; for the compact form copy, add, insert and seek
// priced by the compact estimate (composer/diff/compact_diff.h). Both files must
// be shorter than 2^31 bytes (std::invalid_argument otherwise). No two
// neighbouring edits are of the same kind.
std::vector<DeltaEdit> diff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                           const DiffProgress& progress, StreamForm form);

}  // namespace velmora
