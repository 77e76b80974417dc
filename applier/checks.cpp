/*
 * Tests the installation against operands taken from the patch stream, and ends the run through
 * the console's fatal when a test fails. Operands are consumed in stream order in both passes,
 * because the next command reads from where this one stopped; the survey pass then skips the tests
 * on disk.
 */
#include "applier/checks.h"

#include <algorithm>
#include <string>

#include "applier/file_checksum.h"
#include "applier/messages.h"
#include "stream/format/stream_format.h"

namespace velmora::applier {
namespace {

[[noreturn]] void report_no_space(Console& console, std::uint64_t required, std::uint64_t found) {
  console.fatal(kNoSpaceMessage, {required, found});
}

}  // namespace

void findsource(const Checks& c) {
  const std::string message = c.patch.readtext();
  const std::uint8_t count = c.patch.readbyte();
  // Tested in the survey pass too, so a bad count ends the run before anything is written.
  if (count > stream::kMaxFindsourceNames) c.console.fatal(kTooManyFindsourceMessage);
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::string name = c.patch.readtext();
    // Goes on to the next name instead of returning, so the remaining names are still read.
    if (c.surveying) continue;
    if (!c.platform.open_for_reading(c.transaction.reading_name(name, c.patch.second_revision()))) c.console.fatal(message);
  }
}

void checksource(const Checks& c) {
  const std::string name = c.patch.readtext();
  const std::uint64_t old_size = c.patch.readnumber();
  const std::uint32_t old_checksum = c.patch.readlong();
  const std::uint64_t new_size = c.patch.readnumber();
  const std::uint32_t new_checksum = c.patch.readlong();
  if (c.surveying) return;

  // The old version is tested first: a file matching both passes.
  const FileIdentity found = filecrc(c.platform, c.console, name, c.transaction.reading_name(name, c.patch.second_revision()));
  if (found == FileIdentity{.size = old_size, .checksum = old_checksum}) return;
  if (found == FileIdentity{.size = new_size, .checksum = new_checksum}) c.console.fatal(kAlreadyPatchedMessage);
  c.console.fatal(kFileDifferentMessage, {name, old_size});
}

std::uint64_t getfree(Platform& platform, Console& console) {
  const auto free = platform.free_space();
  if (!free) console.fatal(kFreeSpaceUnknownMessage);
  return *free;
}

void checkspace(const Checks& c) {
  if (c.surveying) {
    // The number is dropped, but reading it moves the stream on.
    c.patch.readnumber();
    return;
  }
  std::uint64_t free = getfree(c.platform, c.console);  // before the operand, as ever
  const std::uint64_t required = c.patch.readnumber();
  bool enough = free >= required;
  if (!c.patch.second_revision()) {
    // The written form and revision 1 compare signed 32-bit numbers.
    free = std::min<std::uint64_t>(free, stream::kMaxSigned32);
    // The cap above matters for this cast: 3,000,000,000 free bytes would otherwise turn into
    // -1,294,967,296 and fail any ordinary requirement.
    enough = static_cast<std::int32_t>(free) >= static_cast<std::int32_t>(required);
  }
  if (!enough) report_no_space(c.console, required, free);
}

void require_free_space(Platform& platform, Console& console, std::uint64_t required) {
  const std::uint64_t free = getfree(platform, console);
  if (free < required) report_no_space(console, required, free);
}

}  // namespace velmora::applier
