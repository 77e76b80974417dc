/*
 * Derives a default budget from physical memory and splits a budget into index and page shares.
 */
#include "composer/compose/memory_budget.h"

#include <unistd.h>

#include <algorithm>

namespace velmora::composer {

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{4} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

MemoryShares share_memory(std::uint64_t budget, std::uint64_t largest_version) {
  if (budget == 0) budget = default_memory_budget();
  // With 1 GiB, a 100 MiB version gets 125 MiB of pages; a 400 MiB one is capped at 256.
  return {.index_bytes = budget / 2,
          .pages_bytes = std::min(budget / 4, std::max(std::uint64_t{64} << 20, largest_version / 4 * 5))};
}

}  // namespace velmora::composer
