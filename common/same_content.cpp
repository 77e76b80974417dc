/*
 * Compares two files by size first, then block by block through two 64 KiB buffers, stopping at
 * the first difference.
 */
#include "common/same_content.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace velmora {

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec_a, ec_b;
  const auto size_a = std::filesystem::file_size(a, ec_a);
  const auto size_b = std::filesystem::file_size(b, ec_b);
  if (ec_a || ec_b || size_a != size_b) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  // The last, short read sets eof; a stream that failed to open doesn't have it set, so it gives
  // false.
  return x.eof() && y.eof();
}

}  // namespace velmora
