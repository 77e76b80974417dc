// Runs a patch stream through the applier's own interpreter on an in-memory
// copy of the files it reads: how the composer proves that every stream it
// writes rebuilds its files before writing it, and how the tests run streams
// without a disk.
#pragma once

#include <cstdint>
#include <span>

#include "applier/platform/memory_platform.h"

namespace velmora::composer {

// Runs `stream` (data section, command section, trailer; no image) as the
// applier would run a program carrying it behind a header-only image, on the files of `platform` (put
// there under the names the stream gives them). Returns the exit status: 0
// after "patch successfully applied", 255 after a fatal message (in
// platform.err). The program file itself is gone from `platform` afterwards.
int apply_in_memory(applier::MemoryPlatform& platform, std::span<const std::uint8_t> stream);

}  // namespace velmora::composer
