/*
 * Builds an update script by comparing two directory trees. Both are first listed as sorted sets
 * of relative paths. A walk over the new set sorts files into patched, created or unchanged, and a
 * walk over the old set then picks up what the new tree lacks. Unchanged and old-only files are
 * entered as sources, not as blocks.
 */
#include "composer/tree_script.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "composer/stream_check.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Every regular file below `root`, as relative paths with "/".
std::set<std::string> files_below(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw ComposeError(root.string() + ": not a directory");
  std::set<std::string> files;
  // A failed step leaves ec set and ends the loop; the check behind it keeps a partial listing
  // from passing as a complete tree.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Looks at a link itself, not its target, so links are refused below even when they lead to a
    // regular file.
    const fs::file_status status = it->symlink_status(ec);
    if (fs::is_directory(status)) continue;
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (!fs::is_regular_file(status))
      throw ComposeError(it->path().string() + ": neither a file nor a directory (a link or a device)");
    files.insert(relative);
  }
  if (ec) throw ComposeError(root.string() + ": can't be read: " + ec.message());
  return files;
}

// Whether two files hold the same bytes, read side by side in pieces.
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  // Files of 70000 bytes take two passes, 65536 and 4464 bytes, and the short read sets eof. At
  // exactly 65536 bytes a second pass reads nothing and sets it.
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  // A read error ends the loop without eof, so files that can't be read to their end count as
  // different.
  return x.eof() && y.eof();
}

// The stream's name of a relative path: DOS separators.
std::string stream_name(std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', '\\');
  return relative;
}

}  // namespace

TreeScript tree_script(const fs::path& old_dir, const fs::path& new_dir, std::optional<std::string> title) {
  const std::set<std::string> old_files = files_below(old_dir);
  const std::set<std::string> new_files = files_below(new_dir);
  TreeScript tree;
  tree.script.installation = old_dir;
  tree.script.title = std::move(title);
  for (const std::string& relative : new_files) {
    // The name becomes "data\a.bin" for "data/a.bin"; set lookups and disk paths keep the "/"
    // form.
    const std::string name = stream_name(relative);
    const fs::path new_path = new_dir / relative;
    if (old_files.contains(relative)) {
      const fs::path old_path = old_dir / relative;
      if (same_content(old_path, new_path)) {
        tree.script.sources.push_back(ScriptSource{name, old_path});
        continue;
      }
      tree.script.files.push_back(
          ScriptFile{ManifestFile::Kind::patched, name, temporary_name(name), old_path, new_path, {}, {}, {}, {}});
    } else {
      tree.script.files.push_back(
          ScriptFile{ManifestFile::Kind::created, name, temporary_name(name), {}, new_path, {}, {}, {}, {}});
    }
  }
  for (const std::string& relative : old_files)
    if (!new_files.contains(relative)) {
      tree.only_in_old.push_back(relative);
      tree.script.sources.push_back(ScriptSource{stream_name(relative), old_dir / relative});
    }
  // Trees that differ only by files missing from the new one end here too, since those add sources
  // but no block.
  if (tree.script.files.empty()) throw ComposeError("the new tree holds nothing the old one lacks: nothing to patch");
  return tree;
}

}  // namespace velmora
