/*
 * Maps a DOS name to a host path by walking it left to right, looking up each missing component in
 * the directory resolved before it. The lookups read the file system as it is at the time of the
 * call, and relative names start from the current directory.
 */
#include "common/dos_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>

namespace velmora {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link counts as existing even when its target doesn't.
  return ::lstat(path.c_str(), &st) == 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The entry of `dir` whose name differs from `component` only in letter case.
std::optional<std::string> find_case_variant(const std::string& dir, std::string_view component) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // readdir gives no fixed order; keeping the smallest name makes the choice repeatable: README
    // wins over Readme.
    if (equal_ignoring_ascii_case(name, component) && (!best || name < *best)) best = std::string(name);
  }
  ::closedir(d);
  return best;
}

}  // namespace

std::string dos_to_host_separators(std::string_view dos_name) {
  std::string out(dos_name);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string resolve_dos_name(std::string_view dos_name) {
  const std::string host = dos_to_host_separators(dos_name);
  if (host.empty() || exists(host)) return host;

  std::string resolved;  // the directory resolved so far, with a trailing "/" unless empty
  bool resolving = true;
  std::size_t start = 0;
  // start may equal the size: after a trailing "/" one empty component is left, which ends the
  // loop and keeps the slash.
  while (start <= host.size()) {
    std::size_t slash = host.find('/', start);
    if (slash == std::string::npos) slash = host.size();
    const std::string_view component(host.data() + start, slash - start);
    std::string chosen(component);
    if (resolving && !component.empty() && component != "." && component != "..") {
      if (!exists(resolved + chosen)) {
        if (auto variant = find_case_variant(resolved, component)) {
          chosen = *variant;
        } else {
          // Below a missing directory there is nothing to look up, so the remaining components are
          // copied as given.
          resolving = false;
        }
      }
    }
    resolved += chosen;
    if (slash == host.size()) break;
    resolved += '/';
    start = slash + 1;
  }
  return resolved;
}

}  // namespace velmora
