#include "composer/inputs/tree_script.h"

#include <algorithm>

#include "common/same_content.h"
#include "composer/listing/stream_check.h"
#include "composer/inputs/tree_listing.h"
#include "composer/inputs/tree_names.h"

namespace velmora::composer {
namespace {

namespace fs = std::filesystem;

// The stream's name of a relative path: DOS separators.
std::string stream_name(std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', '\\');
  return relative;
}

// Whether anything in `entries` is `dir` or lies below it.
template <class Sorted>
bool holds_at_or_below(const Sorted& entries, const std::string& dir) {
  if (entries.contains(dir)) return true;
  const std::string prefix = dir + "/";
  const auto it = entries.lower_bound(prefix);
  return it != entries.end() && std::string_view(*it).starts_with(prefix);
}

// Whether the old tree's directory `dir` is still there after the update:
// the applier removes a directory only when the removals empty it.
bool old_directory_stays(const TreeListing& old_tree, const TreeListing& new_tree, const std::string& dir, bool removes) {
  if (!old_tree.directories.contains(dir)) return false;
  if (holds_at_or_below(old_tree.empty_directories, dir)) return true;
  const std::string prefix = dir + "/";
  for (auto it = old_tree.files.lower_bound(prefix); it != old_tree.files.end() && it->first.starts_with(prefix); ++it)
    if (!removes || new_tree.files.contains(it->first)) return true;
  return false;
}

// Why what only the old tree has stays.
std::string why_old_stays(const TreeOptions& options) {
  if (options.form == stream::StreamForm::written) return "the written form cannot remove";
  return options.keep_removed ? "--keep-removed keeps what only the old tree has"
                              : "it holds an empty directory, which an update doesn't remove";
}

// A new file whose name, or a directory above it, is an old entry that stays.
void refuse_blocked_paths(const TreeListing& old_tree, const TreeListing& new_tree, const TreeOptions& options,
                          bool removes) {
  for (const auto& [relative, file] : new_tree.files) {
    if (old_directory_stays(old_tree, new_tree, relative, removes))
      throw ComposeError(shown_path(new_tree, relative) + ": a file where the old tree's directory " +
                         shown_path(old_tree, relative) + " stays (" + why_old_stays(options) + ")");
    for (std::size_t at = relative.find('/'); at != std::string::npos && !removes; at = relative.find('/', at + 1))
      if (old_tree.files.contains(relative.substr(0, at)))
        throw ComposeError(shown_path(new_tree, relative) + ": below " + shown_path(old_tree, relative.substr(0, at)) +
                           ", a file of the old tree that stays (" + why_old_stays(options) + ")");
  }
}

// One warning line: `count` things and their names.
std::string listed(const std::string& what, const std::vector<std::string>& names) {
  std::string line = std::to_string(names.size()) + " " + what + ":";
  for (const std::string& name : names) line += " " + name;
  return line;
}

// The warnings about empty directories: the new tree's that the update
// doesn't make, the old tree's that stay.
void warn_empty_directories(TreeScript& tree, const TreeListing& old_tree, const TreeListing& new_tree, bool removes) {
  std::vector<std::string> not_made, staying;
  for (const std::string& dir : new_tree.empty_directories)
    if (!old_directory_stays(old_tree, new_tree, dir, removes)) not_made.push_back(dir);
  for (const std::string& dir : old_tree.empty_directories)
    if (!new_tree.directories.contains(dir)) staying.push_back(dir);
  if (!not_made.empty())
    tree.warnings.push_back(listed("empty director(ies) of the new tree not made (an update carries files only)", not_made));
  if (!staying.empty())
    tree.warnings.push_back(listed("empty director(ies) only in the old tree stay (an update removes a directory only "
                                   "when its removals empty it)",
                                   staying));
}

// Whether the new file's executable bit differs from what the applier
// leaves without a mode: the replaced file's bit, or none for a created file.
bool mode_changes(const TreeFile& file, const TreeFile* old) {
  return old ? old->executable != file.executable : file.executable;
}

class TreeComposer {
 public:
  TreeComposer(const TreeListing& old_tree, const TreeListing& new_tree, const TreeOptions& options)
      : old_(old_tree), new_(new_tree), options_(options),
        removes_(options.form == stream::StreamForm::compact && !options.keep_removed) {}

  bool removes() const { return removes_; }

  // Every name the stream certainly carries, checked against the form's
  // limits without reading a file: created files, patched files whose size
  // changes, removals.
  void check_certain_names() const {
    for (const auto& [relative, file] : new_.files) {
      const auto old = old_.files.find(relative);
      if (old == old_.files.end()) require_name(new_, relative, ManifestFile::Kind::created, 0);
      else if (old->second.size != file.size) require_name(new_, relative, ManifestFile::Kind::patched, old->second.size);
    }
    if (removes_)
      for (const auto& [relative, file] : old_.files)
        if (!new_.files.contains(relative)) require_name(old_, relative, std::nullopt, 0);
  }

  // The blocks, the removals and what stays, files of equal size compared
  // (and a changed one's name checked) on the way. A file whose bytes stay
  // but whose executable bit changes gets a block too: only a block sets a
  // mode.
  void compose(TreeScript& tree) {
    std::vector<std::string> modes_not_set;
    const bool written = options_.form == stream::StreamForm::written;
    for (const auto& [relative, file] : new_.files) {
      const auto old = old_.files.find(relative);
      const TreeFile* old_file = old != old_.files.end() ? &old->second : nullptr;
      const bool same_size = old_file && old_file->size == file.size;
      const bool carries_mode = !written && mode_changes(file, old_file);
      if (written && mode_changes(file, old_file)) modes_not_set.push_back(relative);
      if (same_size && !carries_mode && same_content(old_.root / relative, new_.root / relative)) {
        tree.script.sources.push_back(ScriptSource{stream_name(relative), old_.root / relative});
        continue;
      }
      if (same_size) require_name(new_, relative, ManifestFile::Kind::patched, old_file->size);
      tree.script.files.push_back(block(relative, file, old_file));
    }
    for (const auto& [relative, file] : old_.files) {
      if (new_.files.contains(relative)) continue;
      tree.script.sources.push_back(ScriptSource{stream_name(relative), old_.root / relative});
      if (removes_) tree.script.removed.push_back(stream_name(relative));
      else tree.only_in_old.push_back(relative);
    }
    if (!tree.only_in_old.empty())
      tree.warnings.push_back(listed("file(s) only in the old tree stay as they are (" + why_old_stays(options_) + ")",
                                     tree.only_in_old));
    if (!modes_not_set.empty())
      tree.warnings.push_back(listed("file(s) whose executable bit the written form cannot set (each keeps the "
                                     "replaced file's, a created one has none)",
                                     modes_not_set));
  }

 private:
  void require_name(const TreeListing& tree, const std::string& relative, std::optional<ManifestFile::Kind> kind,
                    std::uint64_t old_size) const {
    if (const auto why = form_name_problem(options_.form, stream_name(relative), kind, old_size))
      throw ComposeError(shown_path(tree, relative) + ": " + *why);
  }

  // The block of the new file `relative`, patched from `old` or created.
  ScriptFile block(const std::string& relative, const TreeFile& file, const TreeFile* old) const {
    const std::string name = stream_name(relative);
    ScriptFile f{.kind = old ? ManifestFile::Kind::patched : ManifestFile::Kind::created,
                 .name = name,
                 .temporary = temporary_name(name),
                 .old_path = old ? old_.root / relative : fs::path(),
                 .new_path = new_.root / relative};
    if (options_.form == stream::StreamForm::written) return f;  // it has no modes
    f.new_executable = file.executable;
    if (old) f.old_executable = old->executable;
    return f;
  }

  const TreeListing& old_;
  const TreeListing& new_;
  const TreeOptions& options_;
  bool removes_;
};

}  // namespace

TreeScript tree_script(const fs::path& old_dir, const fs::path& new_dir, const TreeOptions& options) {
  const TreeListing old_tree = list_tree(old_dir, "old");
  const TreeListing new_tree = list_tree(new_dir, "new");
  check_tree_names(old_tree, new_tree, options.for_windows);
  TreeComposer composer(old_tree, new_tree, options);
  refuse_blocked_paths(old_tree, new_tree, options, composer.removes());
  composer.check_certain_names();
  TreeScript tree;
  tree.script.installation = old_dir;
  tree.script.title = options.title;
  tree.script.form = options.form;
  tree.script.whole_tree = true;
  composer.compose(tree);
  warn_empty_directories(tree, old_tree, new_tree, composer.removes());
  if (tree.script.files.empty() && tree.script.removed.empty())
    throw ComposeError("the new tree holds nothing the old one lacks: nothing to patch");
  return tree;
}

}  // namespace velmora::composer
