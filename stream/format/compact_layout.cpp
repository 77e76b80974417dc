/*
 * Turns layout faults and section damage into message texts. A layout fault first becomes a format
 * with its fillers, which compact_fault_message then writes out, while section damage is looked up
 * in a table and joined to the section's name. No state is kept between calls.
 */
#include "stream/format/compact_layout.h"

#include <iterator>

#include "common/format_text.h"
#include "stream/format/program_layout.h"

namespace velmora::stream {
namespace {

// Each damage's text, in SectionDamage's order.
constexpr std::string_view kDamageTexts[] = {
    "fails to decode",        "ends early",          "read past its end", "holds bytes its commands never read",
    "has coded bytes left over", "fails its checksum", "holds a malformed run of zeros",
};
// Checks the count, not the order. It relies on malformed_zero_run being the last enumerator: one
// added after it would pass here and index past the table.
static_assert(std::size(kDamageTexts) == static_cast<std::size_t>(SectionDamage::malformed_zero_run) + 1);

}  // namespace

std::string_view section_damage_text(SectionDamage damage) { return kDamageTexts[static_cast<std::size_t>(damage)]; }

std::string section_damage_message(Section section, SectionDamage damage) {
  return std::string(kDamagedPrefix) + std::string(section_name(section)) + " section " +
         std::string(section_damage_text(damage));
}

FaultFormat compact_fault_format(const CompactLayout& layout) {
  const std::string_view section = section_name(layout.faulty);
  switch (layout.fault) {
    case CompactFault::none:
      return {};
    case CompactFault::unknown_version:
      return {"unsupported compact patch version %d", {}, {}, layout.version};
    case CompactFault::malformed_header:
      return {"patch file damaged: %s section header", section, {}, 0};
    case CompactFault::unsound_header:
      return {"patch file damaged: %s section header: %s", section, layout.unsound, 0};
    case CompactFault::sections_dont_fill:
      // Leaves the switch for the shared return below, which also answers a value outside the
      // enum.
      break;
  }
  return {"patch file damaged: its sections don't fill the data section", {}, {}, 0};
}

std::string compact_fault_message(const CompactLayout& layout) {
  const FaultFormat f = compact_fault_format(layout);
  // Only this format holds a %d; the others take the section name, then the detail.
  if (layout.fault == CompactFault::unknown_version) return formattext(f.format, {f.number});
  return formattext(f.format, {f.text, f.detail});
}

}  // namespace velmora::stream
