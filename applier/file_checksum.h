// A file's identity (size and checksum) as the applier reads it from the disk.
#pragma once

#include <cstdint>
#include <string_view>

#include "applier/console.h"
#include "applier/platform/platform.h"
#include "common/file_identity.h"

namespace velmora::applier {

// Reads the file at `path` whole (the stream's `name` for it may stand
// elsewhere until the run commits). A missing file yields checksum 0 and
// size 0 without a message; something that is not a regular file ends the
// run with "%s is not a regular file", one that can't be read with
// "couldn't open %s".
FileIdentity filecrc(Platform& platform, Console& console, std::string_view name, std::string_view path);

// Ends the run: the stream's file `name` could not be opened for reading,
// for `why` ("%s is not a regular file", else "couldn't open %s").
[[noreturn]] void refuse_open(Console& console, std::string_view name, OpenFailure why);

}  // namespace velmora::applier
