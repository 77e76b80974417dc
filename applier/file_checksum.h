// A file's identity (size and checksum) as the applier reads it from the disk.
#pragma once

#include <cstdint>
#include <string>

#include "applier/console.h"
#include "applier/platform.h"
#include "common/file_identity.h"

namespace velmora::applier {

// Reads the file back from the disk. A file that can't be opened yields
// checksum 0 and size 0 without a message; one that opens once but not a
// second time ends the run with "couldn't open %s".
FileIdentity filecrc(Platform& platform, Console& console, const std::string& name);

}  // namespace velmora::applier
