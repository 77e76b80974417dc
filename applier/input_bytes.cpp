/*
 * Repeats positioned reads until the buffer is full; an empty buffer succeeds without a read, and
 * a failure may leave it partly filled.
 */
#include "applier/input_bytes.h"

namespace velmora::applier {

bool InputBytes::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::int64_t n = file_.read_at(offset + got, out.data() + got, out.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace velmora::applier
