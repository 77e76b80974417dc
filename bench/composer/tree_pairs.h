// Whole-tree pairs for the composer benchmark: the release trees that
// ../shared/bench/trees.sh fetches into a cache, the files a tree's update
// changes, and the peers' figures for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora::bench {

struct TreePair {
  std::string name;
  std::filesystem::path old_dir;
  std::filesystem::path new_dir;
};

// The pairs of trees.sh's output (name, old directory and new directory,
// tab-separated, a line each).
std::vector<TreePair> parse_tree_list(const std::string& text);

// The relative paths of the files both trees hold with different content:
// what xdelta3, one file at a time, is run on.
std::vector<std::filesystem::path> changed_files(const TreePair& pair);

// The sum of the sizes of every regular file below `dir`.
std::uint64_t tree_bytes(const std::filesystem::path& dir);

// Whether every file of `expected` is in `actual` with the same content.
bool holds_tree(const std::filesystem::path& actual, const std::filesystem::path& expected);

// The smallest peer size per tree name from the peers' table: a `tree` row
// naming the trees, then a row per tool up to the next header or the end.
std::map<std::string, std::uint64_t> best_tree_peers(const std::filesystem::path& table);

}  // namespace velmora::bench
