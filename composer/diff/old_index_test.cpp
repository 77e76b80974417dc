#include "composer/diff/old_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "composer/diff/delta_shapes.h"

namespace velmora::composer::diff {
namespace {

// A window that occurs in many places of the old file is looked up nearest
// the cursor first; every occurrence is found, and none twice.
TEST(OldIndex, VisitsOccurrencesNearestTheCursorFirst) {
  Bytes old = code_like(50'000, 5);
  const Bytes marker{'m', 'a', 'r', 'k', 'e', 'r', '!', '?'};
  std::vector<std::size_t> planted;
  for (std::size_t p = 1'000; p + marker.size() < old.size(); p += 4'000) {
    std::copy(marker.begin(), marker.end(), old.begin() + static_cast<std::ptrdiff_t>(p));
    planted.push_back(p);
  }
  const OldIndex index(old);
  for (const std::size_t near : {std::size_t{0}, std::size_t{21'500}, std::size_t{25'000}, old.size()}) {
    SCOPED_TRACE(near);
    std::vector<std::size_t> seen;
    index.for_each_candidate(marker.data(), near, 1'000, [&](std::size_t pos) {
      seen.push_back(pos);
      return true;
    });
    std::vector<std::size_t> expected = planted;
    const auto distance = [near](std::size_t p) { return p < near ? near - p : p - near; };
    std::sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(distance(seen[k]), distance(expected[k])) << k;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, planted);
  }
}

}  // namespace
}  // namespace velmora::composer::diff
