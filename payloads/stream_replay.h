// Runs a decoded patch stream against files held in memory, the way the
// applier runs it against a directory. The composer replays every stream it
// writes before writing it, and the tests use it to check streams quickly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "payloads/stream_decoder.h"

namespace velmora {

using FileMap = std::map<std::string, std::vector<std::uint8_t>>;

// Executes `stream` on `files` (names exactly as the stream carries them).
// Throws StreamError, with the applier's wording where it has one, when a
// check fails, a file is missing, a copy reads outside its source, the cursor
// leaves the source, or a command comes in a state it needs not to.
void replay(const DecodedStream& stream, FileMap& files);

}  // namespace velmora
