/*
 * Picks the few old files that share the most content with a new one, by comparing hashes taken at
 * places the content itself determines. The constructor hashes the old files once into a sorted
 * table; choose hashes the new file the same way, looks the hashes up and greedily takes the file
 * covering most of those still uncovered. Both sides go through anchor_hashes, so equal 64-byte
 * pieces give equal hashes.
 */
#include "composer/diff/source_choice.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace velmora::composer::diff {

namespace {

// A gear hash: shifting by one a byte, the hash depends on the last 64 bytes
// only, so that equal pieces anchor at the same places in every file.
constexpr std::array<std::uint64_t, 256> gear_table() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // splitmix64
  for (std::uint64_t& v : t) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return t;
}
constexpr std::array<std::uint64_t, 256> kGear = gear_table();
constexpr unsigned kAnchorShift = 58;  // top 6 bits zero: one position in 64
constexpr std::size_t kWindow = 64;

}  // namespace

std::vector<std::uint64_t> anchor_hashes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> out;
  out.reserve(bytes.size() / 48);
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    h = (h << 1) + kGear[bytes[k]];
    // Before the 64th byte the hash covers less than a full window, so input shorter than 64 bytes
    // yields no anchors.
    if (k + 1 >= kWindow && (h >> kAnchorShift) == 0) out.push_back(h);
  }
  return out;
}

SourceChoice::SourceChoice(std::span<const std::span<const std::uint8_t>> old_files) : old_files_(old_files) {
  for (std::size_t f = 0; f < old_files.size(); ++f)
    for (const std::uint64_t h : anchor_hashes(old_files[f])) anchors_.emplace_back(h, static_cast<std::uint32_t>(f));
  // Sorting puts the files that hold one hash side by side, so choose can take them as one span.
  std::sort(anchors_.begin(), anchors_.end());
  anchors_.erase(std::unique(anchors_.begin(), anchors_.end()), anchors_.end());
}

std::vector<std::size_t> SourceChoice::choose(std::span<const std::uint8_t> neu, std::optional<std::size_t> own) const {
  std::vector<std::size_t> chosen;
  std::uint64_t bytes = 0;
  if (own) {
    chosen.push_back(*own);
    bytes = old_files_[*own].size();
  }
  std::vector<std::uint64_t> wanted = anchor_hashes(neu);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // The anchors not covered yet, each with the old files that hold it.
  std::vector<std::span<const std::pair<std::uint64_t, std::uint32_t>>> open;
  for (const std::uint64_t h : wanted) {
    const auto first = std::lower_bound(anchors_.begin(), anchors_.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
    auto last = first;
    while (last != anchors_.end() && last->first == h) ++last;
    if (first == last) continue;
    const std::span<const std::pair<std::uint64_t, std::uint32_t>> holders(first, last);
    // Anchors found in the own old version need no other source, but still count in wanted.size()
    // below.
    if (own && std::any_of(holders.begin(), holders.end(), [&](const auto& a) { return a.second == *own; })) continue;
    open.push_back(holders);
  }
  while (chosen.size() < kMaxSources && !open.empty()) {
    std::unordered_map<std::uint32_t, std::size_t> counts;
    for (const auto& holders : open)
      for (const auto& a : holders)
        if (bytes + old_files_[a.second].size() <= kMaxSourceBytes) ++counts[a.second];
    std::uint32_t best = 0;
    std::size_t best_count = 0;
    // The map's order is unspecified; giving ties to the lowest file index keeps the result
    // deterministic.
    for (const auto& [file, count] : counts)
      if (count > best_count || (count == best_count && file < best)) {
        best = file;
        best_count = count;
      }
    // With 6400 distinct anchors a file must add 100; below 320 the floor of 4 applies. If no file
    // fits the size limit, best_count is 0 and the loop ends.
    if (best_count < std::max(kMinAnchors, wanted.size() / kMinShare)) break;
    chosen.push_back(best);
    bytes += old_files_[best].size();
    // Dropping the covered anchors makes the next round count only what a file adds, and keeps a
    // chosen file from being picked again.
    std::erase_if(open, [best](const auto& holders) {
      return std::any_of(holders.begin(), holders.end(), [best](const auto& a) { return a.second == best; });
    });
  }
  return chosen;
}

}  // namespace velmora::composer::diff
