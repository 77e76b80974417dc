// The update script of a whole directory tree, without a hand-written
// manifest: a block per changed file, a created-file block per file that only
// the new tree has, nothing for identical files, and a removal per file
// that only the old tree has (the compact form; the written form can't
// remove, and --keep-removed keeps them). In the compact form each file
// comes out with the executable bit it has in the new tree.
//
// Empty directories are no files: an empty directory of the new tree that
// the installation doesn't have already is not made, and one of the old
// tree stays unless the removals empty it (the applier then removes it).
// Both are reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "composer/inputs/script.h"
#include "composer/inputs/stream_form.h"

namespace velmora::composer {

struct TreeOptions {
  std::optional<std::string> title;
  stream::StreamForm form = kDefaultStreamForm;
  // Files only in the old tree stay as they are instead of being removed.
  bool keep_removed = false;
  // The program is for Windows players: a new name Windows can't hold is
  // refused (windows_name_problem).
  bool for_windows = false;
};

struct TreeScript {
  Script script;
  // Files only in the old tree that stay (--keep-removed, or the written
  // form), relative paths with "/", in byte order.
  std::vector<std::string> only_in_old;
  // What the update leaves otherwise than the new tree has it, one line
  // each: the files above, empty directories, executable bits the written
  // form doesn't set.
  std::vector<std::string> warnings;
};

// Compares `old_dir` with `new_dir` (regular files, followed into every
// subdirectory) and makes the script that turns the one into the other.
// Names are written as the stream carries them ("\" between directories),
// in byte order of their paths. Both trees are walked and every name is
// checked (tree_names.h, and the chosen form's limits) before any file is
// read. Throws ComposeError when either directory can't be read, holds a
// link or a special file, has a name the form can't carry, needs what the
// options keep (a new file where an old file or directory stays), or
// nothing differs.
TreeScript tree_script(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                       const TreeOptions& options);

}  // namespace velmora::composer
