/*
 * Puts a stream behind a minimal ELF header and runs the applier on the result, which stands on
 * the in-memory platform only for the length of the run.
 */
#include "applier/in_memory_run.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

#include "applier/applier.h"

namespace velmora::applier {

std::vector<std::uint8_t> in_memory_program(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kHeaderSize = 64;
  // Zero-filled, so header fields not set below, such as the counts of program and section
  // headers, read as 0.
  std::vector<std::uint8_t> program(kHeaderSize + stream.size(), 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};  // 64-bit, little-endian, version 1
  std::copy(std::begin(ident), std::end(ident), program.begin());
  // The fields from here on are little-endian and their values fit the low byte, so one byte sets
  // each.
  program[0x10] = 2;            // ET_EXEC
  program[0x12] = 0x3E;         // x86-64
  program[0x14] = 1;            // version
  program[0x34] = kHeaderSize;  // the header's size
  program[0x36] = 56;           // a program header's size
  program[0x3A] = 64;           // a section header's size
  std::copy(stream.begin(), stream.end(), program.begin() + kHeaderSize);
  return program;
}

int apply_in_memory(MemoryPlatform& platform, std::span<const std::uint8_t> stream) {
  const std::string program = platform.own_program_path();
  platform.add_file(program, in_memory_program(stream));
  const int status = run_applier(platform);
  platform.remove_file(program);
  return status;
}

}  // namespace velmora::applier
