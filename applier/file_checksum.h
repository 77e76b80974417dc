// A file's identity: its size and the checksum of its whole content.
#pragma once

#include <cstdint>
#include <string>

#include "applier/console.h"
#include "applier/platform.h"

namespace velmora::applier {

struct FileIdentity {
  std::uint32_t checksum = 0;
  std::uint32_t size = 0;  // bytes, as a 32-bit count
  bool operator==(const FileIdentity&) const = default;
};

// Reads the file back from the disk. A file that can't be opened yields
// checksum 0 and size 0 without a message; one that opens once but not a
// second time ends the run with "couldn't open %s".
FileIdentity filecrc(Platform& platform, Console& console, const std::string& name);

}  // namespace velmora::applier
