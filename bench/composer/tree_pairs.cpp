/*
 * Reads the benchmark's tab-separated tables and compares directory trees on disk. Both table
 * readers split lines with tab_fields and pass over what doesn't fit. The comparisons walk one
 * tree, look up each regular file's relative path in the other and load both contents whole.
 */
#include "tree_pairs.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {

// Empty fields between tabs are kept, but a trailing tab adds none: "a\t\tb" gives three fields,
// "a\t" one.
std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<TreePair> parse_tree_list(const std::string& text) {
  std::vector<TreePair> pairs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = tab_fields(line);
    if (f.size() == 3) pairs.push_back(TreePair{f[0], f[1], f[2]});
  }
  return pairs;
}

std::vector<fs::path> changed_files(const TreePair& pair) {
  std::vector<fs::path> changed;
  for (const auto& e : fs::recursive_directory_iterator(pair.new_dir)) {
    if (!e.is_regular_file()) continue;
    const fs::path relative = e.path().lexically_relative(pair.new_dir);
    const fs::path old = pair.old_dir / relative;
    // A file only in the new tree fails the first test; one only in the old tree is never visited.
    if (fs::is_regular_file(old) && content(old) != content(e.path())) changed.push_back(relative);
  }
  return changed;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

// Extra files in `actual` go unnoticed, since the walk covers `expected` alone.
bool holds_tree(const fs::path& actual, const fs::path& expected) {
  for (const auto& e : fs::recursive_directory_iterator(expected)) {
    if (!e.is_regular_file()) continue;
    const fs::path there = actual / e.path().lexically_relative(expected);
    if (!fs::is_regular_file(there) || content(there) != content(e.path())) return false;
  }
  return true;
}

std::map<std::string, std::uint64_t> best_tree_peers(const fs::path& table) {
  std::map<std::string, std::uint64_t> best;
  std::ifstream in(table);
  std::string line;
  std::vector<std::string> names;  // the trees of the last `tree` header; empty under any other header
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = tab_fields(line);
    if (f.front() == "tree" || f.front() == "tool") {
      names = f.front() == "tree" ? std::vector<std::string>(f.begin() + 1, f.end()) : std::vector<std::string>{};
      continue;
    }
    // Column k belongs to names[k - 1], so rows under a `tool` header, which leaves no names, are
    // skipped. Under `tree a b`, rows `x 90 70` and `y 80 75` leave a at 80 and b at 70.
    for (std::size_t k = 1; k < f.size() && k - 1 < names.size(); ++k) {
      // A cell such as `-` makes stoull throw and is skipped; the row's other cells still count.
      try {
        const std::uint64_t size = std::stoull(f[k]);
        auto [at, added] = best.emplace(names[k - 1], size);
        if (!added && size < at->second) at->second = size;
      } catch (const std::exception&) {
      }
    }
  }
  return best;
}

}  // namespace velmora::bench
