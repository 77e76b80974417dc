/*
 * Moves old addresses by the shift that covers them, and writes a map's shifts as the operands
 * read_address_map() reads back.
 */
#include "stream/code/address_map.h"

#include <algorithm>

#include "stream/format/compact_format.h"

namespace velmora::stream::code {

std::uint64_t AddressMap::project(std::uint64_t address, const ProgramView& view) const {
  if (!view.holds_address(address)) return address;
  // Finds the first shift beyond the address, so the one before it applies: with shifts at 100 and
  // 200, 150 takes the first and 200 the second.
  const auto after = std::upper_bound(shifts_.begin(), shifts_.end(), address,
                                      [](std::uint64_t a, const Shift& s) { return a < s.from; });
  if (after == shifts_.begin()) return address;
  // A negative shift works too, since unsigned addition wraps.
  return address + static_cast<std::uint64_t>((after - 1)->by);
}

std::string_view map_fault_text(MapFault fault) {
  switch (fault) {
    case MapFault::none: return {};
    case MapFault::cut_off: return "cut off";
    case MapFault::bad_count: return "count out of bounds";
    case MapFault::out_of_order: return "addresses out of order";
  }
  return {};
}

void put_address_map(const AddressMap& map, std::vector<std::uint8_t>& out) {
  put_varint64(map.shifts().size(), out);
  std::uint64_t from = 0;
  for (const Shift& s : map.shifts()) {
    // Shifts at 100 and 200 are written as distances 100 and 100.
    put_varint64(s.from - from, out);
    put_varint64(zigzag(s.by), out);
    from = s.from;
  }
}

}  // namespace velmora::stream::code
