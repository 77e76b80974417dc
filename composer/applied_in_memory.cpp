/*
 * Stores the stream as the platform's own program file, runs the applier on it, then removes that
 * file and returns the status.
 */
#include "composer/applied_in_memory.h"

#include "applier/applier.h"

namespace velmora {

int apply_in_memory(applier::MemoryPlatform& platform, std::span<const std::uint8_t> stream) {
  const std::string program = platform.own_program_path();
  platform.add_file(program, {stream.begin(), stream.end()});
  const int status = applier::run_applier(platform);
  platform.remove_file(program);
  return status;
}

}  // namespace velmora
