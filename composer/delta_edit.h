// The diff engine's unit of output: one data command of a diff, before it is
// split into stream commands.
#pragma once

#include <cstdint>

namespace velmora {

// copy, replace and insert carry a byte count; seek a signed distance.
struct DeltaEdit {
  enum class Kind : std::uint8_t { copy, replace, insert, seek };
  Kind kind;
  std::int32_t value;    // copy, replace, insert: byte count; seek: signed distance
  std::uint32_t offset;  // replace, insert: where the literal bytes start in the new file
};

}  // namespace velmora
