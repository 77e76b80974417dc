/*
 * Names command codes for display and judges file names by their text alone, without touching the
 * disk. name_fault looks for what would lead a name out of the applier's directory, while
 * is_commit_name, built on is_slot_name, recognises the names the commit keeps for itself by
 * comparing dos_name_key's form of them.
 */
#include "stream/format/stream_format.h"

#include <algorithm>
#include <string>

#include "common/dos_name.h"

namespace velmora::stream {
namespace {

// Indexed by code, so the order has to follow Command's values. A list that is too short still
// compiles and leaves empty names at its end.
constexpr std::array<std::string_view, kCommandCount> kNames{
    "end",         "print",      "opentarget", "closetarget", "opensource", "closesource", "movefile",
    "findsource",  "checkspace", "checksource", "insert1",    "insert2",    "insertshort", "insertlong",
    "copy1",       "copy2",      "copyshort",  "copylong",    "skip1",      "skip2",       "skipshort",
    "skiplong",    "back1",      "back2",      "backshort",   "backlong",   "replace1",    "replace2",
    "replaceshort", "replacelong", "skipfar",  "backfar"};

static_assert(split_code(0x10)->edit == Edit::copy && split_code(0x10)->form == CountForm::short_count);
static_assert(!split_code(0x09) && !split_code(0x1E) && split_code(0x1D)->edit == Edit::replace);
static_assert(counted_command_size(2) == 1 && counted_command_size(258) == 2 && counted_command_size(259) == 3);

}  // namespace

std::string_view command_name(std::uint8_t code) { return code < kNames.size() ? kNames[code] : "unknown"; }

NameFault name_fault(std::string_view name) {
  if (name.empty()) return NameFault::empty;
  if (name.front() == '/' || name.front() == '\\') return NameFault::absolute;
  if (name.size() >= 2 && name[1] == ':') return NameFault::drive;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    // Whole components are compared: "a/../b" climbs, "a..b" does not.
    if (name.substr(start, end - start) == "..") return NameFault::climbs;
    start = end + 1;
  }
  return NameFault::none;
}

bool is_slot_name(std::string_view name, std::string_view prefix) {
  const std::string key = dos_name_key(name);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole key is the base.
  const std::string_view base = std::string_view(key).substr(key.find_last_of('/') + 1);
  // The prefixes share no character with ".$$$": a name that has both holds each whole.
  if (!base.starts_with(prefix) || !base.ends_with(".$$$")) return false;
  // For "_new0.$$$" this leaves 9 - 4 - 4 = 1 character, "0"; "_new.$$$" leaves none and is
  // refused below.
  const std::string_view digits = base.substr(prefix.size(), base.size() - prefix.size() - 4);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_commit_name(std::string_view name) {
  const std::string key = dos_name_key(name);
  return key == kJournalName || key == kJournalDraftName || is_slot_name(name, kStagedPrefix) ||
         is_slot_name(name, kBackupPrefix);
}

}  // namespace velmora::stream
