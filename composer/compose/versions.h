// The composition's first stage: both versions of every output file mapped
// once for the whole composition and identified, so that pins and sizes
// fail before any diff runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/file_identity.h"
#include "composer/diff/diff.h"
#include "composer/inputs/mapped_file.h"
#include "composer/inputs/script.h"

namespace velmora::composer {

// Both versions of one output file.
struct FileVersions {
  MappedFile old_file;  // patched files only
  MappedFile new_file;
  std::span<const std::uint8_t> old_content;  // their bytes
  std::span<const std::uint8_t> new_content;
  FileIdentity old_identity;
  FileIdentity new_identity;
  // The diff's edits, kept once made: a stream may be written twice.
  std::optional<std::vector<diff::DeltaEdit>> edits;
};

// The largest version of the script's files, by the sizes on the disk,
// before any is read.
std::uint64_t largest_version(const Script& script);

// Maps and identifies every version of the script's files, the old
// version's first. Throws ComposeError for an unreadable file, a version
// that breaks the manifest's pins, or, for the written form, a version of
// 2 GiB or more (refused by its size before a byte of it is read).
std::vector<FileVersions> read_versions(const Script& script);

}  // namespace velmora::composer
