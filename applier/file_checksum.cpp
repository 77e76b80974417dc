/*
 * Runs a file through CRC-32 in pieces of up to 64 KiB and returns the number of bytes read with
 * the checksum.
 */
#include "applier/file_checksum.h"

#include <vector>

#include "applier/messages.h"
#include "common/crc32.h"

namespace velmora::applier {
namespace {
constexpr std::size_t kChecksumBuffer = 64 * 1024;
}

void refuse_open(Console& console, std::string_view name, OpenFailure why) {
  console.fatal(why == OpenFailure::not_regular ? kNotRegularMessage : kCantOpenMessage, {name});
}

FileIdentity filecrc(Platform& platform, Console& console, std::string_view name, std::string_view path) {
  OpenFailure why = OpenFailure::missing;
  auto file = platform.open_for_reading(path, &why);
  if (!file) {
    if (why == OpenFailure::missing) return {};
    refuse_open(console, name, why);
  }

  std::vector<std::uint8_t> buffer(kChecksumBuffer);
  std::uint32_t crc = 0;
  std::uint64_t position = 0;
  for (;;) {
    const std::int64_t got = file->read_at(position, buffer.data(), buffer.size());
    // A negative count ends the run here, so the casts below never meet one.
    if (got < 0) console.fatal(kCantReadMessage, {name});
    if (got == 0) break;
    // A short read is not the end: position moves by what came, and the loop stops at a read of 0
    // bytes.
    crc = crc32_update(crc, buffer.data(), static_cast<std::size_t>(got));
    position += static_cast<std::uint64_t>(got);
  }
  return {.size = position, .checksum = crc};
}

}  // namespace velmora::applier
