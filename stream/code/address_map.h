// Where the old program's addresses went in the new one: a list of shifts,
// each applying from its address up to the next one's. The composer takes
// it from the pairs of regions its diff matched; a stream carries it as the
// `codemap` command's operands, and the applier projects every reference it
// finds in the old file through it.
//
// Operands of `codemap`: a varint (compact_format.h, at most 9 bytes) count
// of shifts, 1..kMaxShifts, then per shift the varint distance from the
// previous shift's address (the first: the address itself; every later
// distance at least 1) and the varint of the shift zigzag-coded (0, -1, 1,
// -2, ... as 0, 1, 2, 3, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stream/code/program_view.h"

namespace velmora::stream::code {

// The most shifts a map holds: bounds the applier's memory to 4 MiB.
inline constexpr std::size_t kMaxShifts = std::size_t{1} << 18;

struct Shift {
  std::uint64_t from = 0;  // the old address it applies from
  std::int64_t by = 0;     // new address minus old
  bool operator==(const Shift&) const = default;
};

class AddressMap {
 public:
  AddressMap() = default;
  // Precondition: `shifts` sorted by strictly increasing `from`.
  explicit AddressMap(std::vector<Shift> shifts) : shifts_(std::move(shifts)) {}

  // Where the old program's address `address` lies in the new one: moved by
  // the last shift at or below it, when `view`'s image holds it; unmoved
  // otherwise.
  std::uint64_t project(std::uint64_t address, const ProgramView& view) const;
  std::span<const Shift> shifts() const { return shifts_; }

 private:
  std::vector<Shift> shifts_;
};

// The zigzag code of `value`, and back.
constexpr std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
constexpr std::int64_t unzigzag(std::uint64_t code) {
  return static_cast<std::int64_t>(code >> 1) ^ -static_cast<std::int64_t>(code & 1);
}

// Appends `map`'s operands to `out`. Precondition: 1..kMaxShifts shifts.
void put_address_map(const AddressMap& map, std::vector<std::uint8_t>& out);

// Why a `codemap`'s operands are refused.
enum class MapFault : std::uint8_t { none, cut_off, bad_count, out_of_order };

// "cut off", "count out of bounds", "addresses out of order".
std::string_view map_fault_text(MapFault fault);

// Reads a map's operands through `next_byte` (returns
// std::optional<std::uint8_t>), calling `keep(shift)` for each shift as it
// is read, so that a reader that only checks keeps nothing.
template <class NextByte, class Keep>
MapFault read_address_map(NextByte&& next_byte, Keep&& keep) {
  const auto varint = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    for (unsigned k = 0; k < 9; ++k) {
      const std::optional<std::uint8_t> b = next_byte();
      if (!b) return std::nullopt;
      value |= std::uint64_t{static_cast<std::uint8_t>(*b & 0x7F)} << (7 * k);
      if ((*b & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  const auto count = varint();
  if (!count) return MapFault::cut_off;
  if (*count == 0 || *count > kMaxShifts) return MapFault::bad_count;
  std::uint64_t from = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    const auto distance = varint();
    const auto by = varint();
    if (!distance || !by) return MapFault::cut_off;
    if ((k > 0 && *distance == 0) || *distance > UINT64_MAX - from) return MapFault::out_of_order;
    from += *distance;
    keep(Shift{from, unzigzag(*by)});
  }
  return MapFault::none;
}

}  // namespace velmora::stream::code
