// The diff engine's unit of output: one data command of a diff, before it is
// split into stream commands.
#pragma once

#include <cstdint>

namespace velmora {

// copy, replace, insert and add carry a byte count; seek a signed distance.
// add (compact form only) is a copy whose bytes may differ: for each byte, the
// new file's byte minus the old one's at the cursor, and the cursor moves on.
struct DeltaEdit {
  enum class Kind : std::uint8_t { copy, replace, insert, seek, add };
  Kind kind;
  std::int32_t value;    // copy, replace, insert, add: byte count; seek: signed distance
  std::uint32_t offset;  // replace, insert, add: where the edit's bytes start in the new file
};

}  // namespace velmora
