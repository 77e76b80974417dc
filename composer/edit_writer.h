// Serialises the diff engine's edits: data commands through the stream
// writer, and their exact size by the price list.
#pragma once

#include <cstdint>
#include <span>

#include "composer/delta_edit.h"
#include "stream/stream_writer.h"

namespace velmora {

// Writes `edits` (literal bytes taken from `neu`) as data commands.
void write_edits(StreamWriter& writer, std::span<const DeltaEdit> edits, std::span<const std::uint8_t> neu);

// The exact number of stream bytes (command plus data section) that
// write_edits produces for `edits`.
std::uint64_t edits_stream_size(std::span<const DeltaEdit> edits);

}  // namespace velmora
