// What a release tree holds, found by one walk that reads no file: its
// regular files with their sizes and executable bits, and its directories.
// An update carries files and directories only, so a symbolic link or a
// special file (a device, a FIFO, a socket) anywhere in a tree is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace velmora::composer {

// A regular file as the walk found it.
struct TreeFile {
  std::uint64_t size = 0;
  bool executable = false;  // its owner's execute permission
};

// A tree's entries, as paths relative to its root with "/" between
// directories, in byte order.
struct TreeListing {
  std::filesystem::path root;
  std::map<std::string, TreeFile> files;
  std::set<std::string> directories;
  std::set<std::string> empty_directories;  // directories holding nothing at all
};

// Walks `root`, named `which` ("old" or "new") in messages. Throws
// ComposeError when `root` is no directory or can't be read, and, naming
// the tree and the first such entry in byte order, when it holds a link or
// a special file.
TreeListing list_tree(const std::filesystem::path& root, std::string_view which);

// The path a message shows for `relative` in `tree`: the root as given
// followed by the name, quoted (common/text_format.h) where it
// holds control characters or bytes that are no UTF-8, so that a message
// stays one readable line.
std::string shown_path(const TreeListing& tree, std::string_view relative);

}  // namespace velmora::composer
