#include "composer/diff/diff.h"

#include <cstddef>
#include <stdexcept>

#include "composer/diff/compact_diff.h"
#include "composer/diff/diff_engine.h"

namespace velmora {

std::vector<DeltaEdit> diff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                           const DiffProgress& progress, StreamForm form, LiteralPricing pricing) {
  // Both engines hold positions and counts in 32 bits, signed where they seek.
  constexpr std::size_t kLimit = std::size_t{1} << 31;
  if (old.size() >= kLimit || neu.size() >= kLimit) throw std::invalid_argument("files of 2 GiB or more can't be diffed");
  return form == StreamForm::compact ? diff_compact(old, neu, progress, pricing) : diff_written(old, neu, progress);
}

}  // namespace velmora
