// A patch stream run by the applier's own interpreter on the in-memory
// platform: how the composer proves that every stream it writes rebuilds
// its files before writing it, and how the tests and the fuzzer run streams
// without a disk or an applier image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "applier/platform/memory_platform.h"

namespace velmora::applier {

// A patch program that carries `stream` (data section, command section,
// trailer) behind the smallest image the applier's reader accepts: a
// 64-byte ELF header of an x86-64 program with no program or section
// headers, which stands for the applier image. With no stream: that image
// alone, a bare image.
std::vector<std::uint8_t> in_memory_program(std::span<const std::uint8_t> stream);

// Runs `stream` as the applier would run in_memory_program(stream), on the
// files of `platform` (put there under the names the stream gives them).
// Returns the exit status: 0 after "patch successfully applied", 255 after
// a fatal message (in platform.err). The program file itself is gone from
// `platform` afterwards.
int apply_in_memory(MemoryPlatform& platform, std::span<const std::uint8_t> stream);

}  // namespace velmora::applier
