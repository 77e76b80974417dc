// Which old files of a tree a new file is built from: a created file may be
// a moved or copied old one, and a changed file may take pieces that its own
// old version lacks from its neighbours (files generated from one source,
// translations of one text). Each old file is fingerprinted once at
// content-defined anchors (a rolling hash of the 64 bytes before a position,
// kept where its top bits are zero, about one position in 64); a new file
// takes the old files that hold most of its anchors that its own old version
// lacks, so that the diff, run on them laid end to end, finds those pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmora::composer::diff {

class SourceChoice {
 public:
  // Old files whose content adds fewer of a new file's anchors than this
  // (some 256 bytes of it), or than one in kMinShare of all its anchors,
  // are not worth the source switches and a longer index: scattered short
  // pieces of a large file pay less for their seeks than the switches cost
  // (measured on a release tree: two programs built from one source, and
  // declaration files sharing a few interfaces, come out 0.4% smaller
  // without those sources).
  static constexpr std::size_t kMinAnchors = 4;
  static constexpr std::size_t kMinShare = 64;
  // Sources of one new file, its own old version included.
  static constexpr std::size_t kMaxSources = 4;
  // The old files of one new file laid end to end stay below this many
  // bytes: the diff's index takes 4 bytes for each.
  static constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{64} << 20;

  // Fingerprints `old_files`, which must outlive the choice.
  explicit SourceChoice(std::span<const std::span<const std::uint8_t>> old_files);

  // The old files (indexes into the constructor's list) to build `neu` from,
  // in order: `own` (its old version, if it has one) first, then the others
  // by the anchors each adds to those before it, while each adds enough
  // (kMinAnchors, kMinShare) and the sizes stay within kMaxSourceBytes.
  std::vector<std::size_t> choose(std::span<const std::uint8_t> neu, std::optional<std::size_t> own) const;

 private:
  std::span<const std::span<const std::uint8_t>> old_files_;
  // (anchor hash, old file), sorted, each pair once.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> anchors_;
};

// The anchor hashes of `bytes`, in order of position (a hash may repeat).
std::vector<std::uint64_t> anchor_hashes(std::span<const std::uint8_t> bytes);

}  // namespace velmora::composer::diff
