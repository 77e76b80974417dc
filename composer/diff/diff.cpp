#include "composer/diff/diff.h"

#include <cstddef>
#include <stdexcept>

#include "composer/diff/compact_diff.h"
#include "composer/diff/diff_engine.h"

namespace velmora::composer::diff {

std::vector<DeltaEdit> edits(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu,
                           const DiffProgress& progress, stream::StreamForm form, LiteralPricing pricing,
                           const DiffBudget& budget) {
  // The written form's engine holds positions and counts in 32 bits, signed
  // where it seeks; the compact form's numbers are signed 64-bit.
  const std::uint64_t limit = form == stream::StreamForm::written ? std::uint64_t{1} << 31 : std::uint64_t{1} << 63;
  if (old.size() >= limit || neu.size() >= limit)
    throw std::invalid_argument(form == stream::StreamForm::written ? "files of 2 GiB or more can't be diffed for the written form"
                                                            : "files of 2^63 bytes or more can't be diffed");
  return form == stream::StreamForm::compact ? diff_compact(old, neu, progress, pricing, budget) : diff_written(old, neu, progress);
}

}  // namespace velmora::composer::diff
