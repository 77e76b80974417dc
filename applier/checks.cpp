#include "applier/checks.h"

#include <algorithm>
#include <string>

#include "applier/file_checksum.h"
#include "stream/stream_format.h"

namespace velmora::applier {
void findsource(PatchFile& patch, Platform& platform, Console& console) {
  const std::string message = patch.readstring();
  const std::uint8_t count = patch.readbyte();
  if (count > stream::kMaxFindsourceNames) console.fatal("too many files in findsource");
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::string name = patch.readstring();
    if (!platform.open_for_reading(name)) console.fatal(message);
  }
}

void checksource(PatchFile& patch, Platform& platform, Console& console) {
  const std::string name = patch.readstring();
  const std::uint32_t old_size = patch.readlong();
  const std::uint32_t old_checksum = patch.readlong();
  const std::uint32_t new_size = patch.readlong();
  const std::uint32_t new_checksum = patch.readlong();

  // The old version is tested first: a file matching both passes.
  const FileIdentity found = filecrc(platform, console, name);
  if (found == FileIdentity{.size = old_size, .checksum = old_checksum}) return;
  if (found == FileIdentity{.size = new_size, .checksum = new_checksum}) console.fatal("file is already patched");
  console.fatal("unable to patch '%s' file is different\nsize should be %d\n", {name, old_size});
}

std::uint32_t getfree(Platform& platform, Console& console) {
  const auto free = platform.free_space();
  if (!free) console.fatal("error in getfree");
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*free, stream::kMaxSigned32));
}

void checkspace(PatchFile& patch, Platform& platform, Console& console) {
  const std::uint32_t free = getfree(platform, console);
  const std::uint32_t required = patch.readlong();
  if (static_cast<std::int32_t>(free) < static_cast<std::int32_t>(required))
    console.fatal("not enough free disk space to apply patch\nrequires %d found %d\n", {required, free});
}

}  // namespace velmora::applier
