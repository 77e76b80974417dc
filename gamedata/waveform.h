// Smooth shapes computed with the four basic operations only, so that every
// machine computes the same bits (the library's sin and log may differ in
// their last bits from one platform to another, and the generated files
// must not).
#pragma once

#include <cmath>
#include <cstdint>

#include "gamedata/random.h"

namespace velmora::gamedata {

// A sine of `turns` full turns by two parabolas: within 6% of the true sine,
// exact at its zeros and peaks.
inline double sine(double turns) {
  const double g = turns - std::floor(turns);
  return g < 0.5 ? 16.0 * g * (0.5 - g) : -16.0 * (g - 0.5) * (1.0 - g);
}

inline double cosine(double turns) { return sine(turns + 0.25); }

// A size between `lo` and `hi` whose octave is uniform (log-uniform in
// steps of doubling, uniform within an octave).
inline std::uint32_t octave_size(Random& r, std::uint32_t lo, std::uint32_t hi) {
  std::uint32_t octaves = 0;
  while (octaves < 31 && (std::uint64_t{lo} << (octaves + 1)) <= hi) ++octaves;
  const std::uint64_t base = std::uint64_t{lo} << r.below(octaves + 1);
  const std::uint64_t size = base + r.below(static_cast<std::uint32_t>(base));
  return static_cast<std::uint32_t>(size < hi ? size : hi);
}

}  // namespace velmora::gamedata
