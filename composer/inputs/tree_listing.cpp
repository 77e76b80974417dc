/*
 * Walks a release tree once, sorts its entries into files and directories, and refuses the tree if
 * it holds anything else. A read error stops the walk at once, whereas links and special files are
 * gathered and reported after it, so the entry named doesn't depend on the order in which the
 * system lists a directory. Empty directories are worked out last, from the collected names alone.
 */
#include "composer/inputs/tree_listing.h"

#include <algorithm>

#include "common/text_format.h"
#include "composer/inputs/script.h"
#include "stream/format/compact_format.h"

namespace velmora::composer {

namespace fs = std::filesystem;

namespace {

// What an entry that is neither file nor directory is, in a publisher's words.
std::string kind_of_other(fs::file_status status) {
  if (fs::is_symlink(status)) return "a symbolic link";
  return "a special file (a device, a FIFO or a socket)";
}

// Adds the entry at `relative` to `tree`; returns what it is when it is
// neither file nor directory.
std::optional<std::string> add_entry(TreeListing& tree, const fs::directory_entry& entry, const std::string& relative,
                                     std::error_code& ec) {
  // Looks at the entry itself: a status that follows links would report a link to a file as a
  // regular file, and it would slip into the tree.
  const fs::file_status status = entry.symlink_status(ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(status)) {
    tree.directories.insert(relative);
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) return kind_of_other(status);
  // If this fails, the entry is still stored with a meaningless size, so the caller must check
  // `ec` before it uses the tree; list_tree throws then.
  const std::uint64_t size = entry.file_size(ec);
  tree.files[relative] = TreeFile{size, (status.permissions() & fs::perms::owner_exec) != fs::perms::none};
  return std::nullopt;
}

// The directories that hold no entry at all.
std::set<std::string> empty_among(const TreeListing& tree) {
  // Each entry marks its parent: "a/b/c.txt" marks "a/b", and the directory "a/b" marks "a". A
  // directory that holds only an empty directory is therefore not empty itself. Entries directly
  // under the root have no slash and mark nothing.
  std::set<std::string> holding;
  const auto mark_parent = [&holding](const std::string& relative) {
    if (const std::size_t slash = relative.rfind('/'); slash != std::string::npos) holding.insert(relative.substr(0, slash));
  };
  for (const auto& [name, file] : tree.files) mark_parent(name);
  for (const std::string& dir : tree.directories) mark_parent(dir);
  std::set<std::string> empty;
  for (const std::string& dir : tree.directories)
    if (!holding.contains(dir)) empty.insert(dir);
  return empty;
}

}  // namespace

std::string shown_path(const TreeListing& tree, std::string_view relative) {
  const std::string path = (tree.root / std::string(relative)).string();
  // Where char is signed, bytes from 0x80 up are negative; the test for c >= 0 keeps them from
  // passing as control characters and leaves them to the UTF-8 check.
  const bool plain = std::none_of(path.begin(), path.end(), [](char c) { return c >= 0 && c < 0x20; }) &&
                     stream::long_name_fault(path) != stream::LongNameFault::not_utf8;
  return plain ? path : velmora::quoted(path);
}

TreeListing list_tree(const fs::path& root, std::string_view which) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw ComposeError(root.string() + ": not a directory");
  TreeListing tree;
  tree.root = root;
  std::map<std::string, std::string> others;  // entries neither file nor directory, by name
  // By default the iterator doesn't descend into linked directories, so a link can't lead the walk
  // in circles. A failed increment ends the loop through `ec`, and the check after the loop turns
  // it into an error instead of a listing cut short.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (auto other = add_entry(tree, *it, relative, ec)) others.emplace(relative, std::move(*other));
    if (ec) throw ComposeError(it->path().string() + ": can't be read: " + ec.message());
  }
  if (ec) throw ComposeError(root.string() + ": can't be read: " + ec.message());
  if (!others.empty()) {
    const auto& [name, what] = *others.begin();
    throw ComposeError("the " + std::string(which) + " tree holds " + what + ", " + shown_path(tree, name) +
                       ": an update carries only files and directories" +
                       (what == "a symbolic link" ? " (put the file it points to in its place)" : ""));
  }
  tree.empty_directories = empty_among(tree);
  return tree;
}

}  // namespace velmora::composer
