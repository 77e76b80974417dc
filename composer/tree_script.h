// The update script of a whole directory tree, without a hand-written
// manifest: a block per changed file, a created-file block per file that only
// the new tree has, nothing for identical files. The stream cannot delete, so
// files only in the old tree are reported and stay as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "composer/composer.h"

namespace velmora {

struct TreeScript {
  Script script;
  // Files only in the old tree (relative paths with "/"), in byte order.
  std::vector<std::string> only_in_old;
};

// Compares `old_dir` with `new_dir` (regular files, followed into every
// subdirectory) and makes the script that turns the one into the other.
// Names are written as the stream carries them ("\" between directories),
// in byte order of their paths. Throws ComposeError when either directory
// can't be read, holds something that is neither file nor directory, or
// nothing differs.
TreeScript tree_script(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                       std::optional<std::string> title);

}  // namespace velmora
