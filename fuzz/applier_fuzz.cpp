// Feeds arbitrary patch streams to the applier. Every input must end with
// exit status 0, or 255 after a fatal message with the files exactly as
// they were: no crash, no hang, no leak. The files live on the in-memory
// platform, made anew for each input (installation.h), so nothing reaches
// the disk. The seeds hold streams of both forms, the written and the
// compact, and one that maps and predicts the installation's program.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "applier/applier.h"
#include "applier/in_memory_run.h"
#include "applier/platform/memory_platform.h"
#include "fuzz/installation.h"

namespace {

using velmora::applier::MemoryPlatform;

// Every file with its content.
std::map<std::string, MemoryPlatform::Bytes> snapshot(const MemoryPlatform& platform) {
  std::map<std::string, MemoryPlatform::Bytes> files;
  for (const std::string& name : platform.file_names()) files[name] = *platform.file(name);
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryPlatform platform("patch.bin");
  velmora::fuzz::add_installation(platform);
  // The input is the stream; a header-only image stands in front of it, as
  // the applier image stands in front of a real program's.
  platform.add_file("patch.bin", velmora::applier::in_memory_program({data, size}));
  // The applier refuses a run whose targets need more room, so this bounds
  // what any input writes.
  platform.set_free_space(1'000'000);

  const auto before = snapshot(platform);
  const int status = velmora::applier::run_applier(platform);
  if (status != 0 && status != 255) std::abort();
  if (status == 255 && snapshot(platform) != before) std::abort();  // a failed run changes nothing
  if (status == 255 && (platform.err.empty() || platform.err.back() != '\n')) std::abort();
  if (status == 0 && !platform.out.ends_with("\npatch successfully applied\n")) std::abort();
  return 0;
}
