#include "composer/compose/applied_in_memory.h"

#include "applier/applier.h"
#include "stream/format/program_layout.h"

namespace velmora::composer {

int apply_in_memory(applier::MemoryPlatform& platform, std::span<const std::uint8_t> stream) {
  const std::string program = platform.own_program_path();
  // A header-only image stands for the applier image the stream is put behind.
  std::vector<std::uint8_t> bytes = stream::header_only_image();
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  platform.add_file(program, std::move(bytes));
  const int status = applier::run_applier(platform);
  platform.remove_file(program);
  return status;
}

}  // namespace velmora::composer
