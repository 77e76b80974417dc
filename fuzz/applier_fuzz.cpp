// Feeds arbitrary patch streams to the applier's interpreter. Every input
// must end with exit status 0, or 255 after a fatal message: no crash, no
// hang, no leak. The files live on the in-memory platform, made anew for
// each input, so nothing reaches the disk.
#include <cstdint>
#include <cstdlib>

#include "applier/applier.h"
#include "applier/memory_platform.h"

namespace {

using velmora::applier::MemoryPlatform;

// Writes beyond this are dropped (writes are never examined), so inputs full
// of long copies stay fast without changing what the interpreter does.
constexpr std::uint64_t kFileSizeLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryPlatform platform("patch.bin");
  // A few files and a directory for the stream's names to find.
  platform.add_file("old.txt", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  platform.add_directory("dir");
  platform.add_file("patch.bin", MemoryPlatform::Bytes(data, data + size));
  platform.set_free_space(1'000'000);
  platform.set_file_size_limit(kFileSizeLimit);

  const int status = velmora::applier::run_applier(platform);
  if (status != 0 && status != 255) std::abort();
  if (status == 255 && (platform.err.empty() || platform.err.back() != '\n')) std::abort();
  if (status == 0 && !platform.out.ends_with("\npatch successfully applied\n")) std::abort();
  return 0;
}
