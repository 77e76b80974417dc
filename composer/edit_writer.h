// Serialises the diff engine's edits: data commands through the stream
// writer, and their exact size by the price list.
#pragma once

#include <cstdint>
#include <span>

#include "composer/diff/diff.h"
#include "stream/writer/stream_writer.h"

namespace velmora {

// Writes `edits` (literal bytes taken from `neu`, the differences of `add`
// edits as `neu`'s bytes minus `old`'s at the cursor, which starts at 0) as
// data commands. `add` edits only go to a writer for the compact form.
void write_edits(StreamWriter& writer, std::span<const DeltaEdit> edits, std::span<const std::uint8_t> old,
                 std::span<const std::uint8_t> neu);

// The exact number of written-form stream bytes (command plus data section)
// that write_edits produces for `edits`, which hold no `add`.
std::uint64_t edits_stream_size(std::span<const DeltaEdit> edits);

}  // namespace velmora
