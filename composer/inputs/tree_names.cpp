/*
 * Decides whether the names in a release can be carried by a stream, told apart without regard to
 * case and, where asked, held by a Windows disk. For a pair of trees, each name is first judged
 * alone, then each tree is keyed without case to find clashes inside it, and last the two key maps
 * are compared. The tree checks throw ComposeError at the first problem, while
 * windows_name_problem and form_name_problem return the reason as text and leave the reaction to
 * their caller.
 */
#include "composer/inputs/tree_names.h"

#include <map>
#include <vector>

#include "common/dos_name.h"
#include "composer/inputs/script.h"
#include "composer/listing/stream_check.h"
#include "stream/format/stream_format.h"

namespace velmora::composer {

namespace {

// Every file and directory of `tree`, in byte order.
std::vector<std::string> entries_of(const TreeListing& tree) {
  std::vector<std::string> names;
  for (const auto& [name, file] : tree.files) names.push_back(name);
  names.insert(names.end(), tree.directories.begin(), tree.directories.end());
  // Files and directories are each in order already, but one appended to the other is not; sorting
  // the whole makes the first name refused the first in byte order, whichever kind it is.
  std::sort(names.begin(), names.end());
  return names;
}

// Why no stream carries the entry `relative` of a tree, or nothing.
std::optional<std::string> unnamable(const std::string& relative, bool is_file) {
  if (relative.find('\\') != std::string::npos)
    return "its name holds a \"\\\", which the applier reads as a directory separator";
  // Looks at the second character of the whole relative path only: "c:x" is refused here, while
  // "ab:c" passes and is caught only by the Windows check. The two tests after this one apply to
  // files, so a directory may bear such a name.
  if (relative.size() >= 2 && relative[1] == ':') return "its name begins like a drive (\"" + relative.substr(0, 2) + "\")";
  if (is_file && stream::is_commit_name(relative)) return "its name is one the applier's commit keeps for its own files";
  if (is_file && stream::is_temporary_name(relative))
    return "its name ends in \".$$$\", as the applier's temporary files do";
  return std::nullopt;
}

// `for_windows`: also a name a Windows disk can't hold.
void refuse_unnamable(const TreeListing& tree, bool for_windows) {
  for (const std::string& relative : entries_of(tree)) {
    auto why = unnamable(relative, tree.files.contains(relative));
    // Runs only when the general checks found nothing, so a name with both kinds of problem is
    // reported for the one that holds on every system.
    if (!why && for_windows) why = windows_name_problem(relative);
    if (why) throw ComposeError(shown_path(tree, relative) + ": " + *why);
  }
}

[[noreturn]] void refuse_case_clash(const std::string& a, const std::string& b, std::string_view consequence) {
  throw ComposeError(a + " and " + b + " differ only in letter case: the applier finds names without regard to case, " +
                     std::string(consequence));
}

// The entries of `tree` by their case-free key; refuses two of one key.
std::map<std::string, std::string> keyed_entries(const TreeListing& tree) {
  std::map<std::string, std::string> by_key;
  for (const std::string& relative : entries_of(tree)) {
    // When the key is taken, emplace leaves the earlier entry in place, so the message can name
    // both. A file and a directory clash as well, since both kinds share the map.
    const auto [it, fresh] = by_key.emplace(dos_name_key(relative), relative);
    if (!fresh)
      refuse_case_clash(shown_path(tree, it->second), shown_path(tree, relative), "so an update can't hold both");
  }
  return by_key;
}

// A name whose letter case alone changes from one tree to the other.
void refuse_case_renames(const TreeListing& old_tree, const std::map<std::string, std::string>& old_keys,
                         const TreeListing& new_tree, const std::map<std::string, std::string>& new_keys) {
  // A key present in both trees with the same spelling is an ordinary kept name. Only a changed
  // spelling is refused, such as "Readme.txt" becoming "README.txt".
  for (const auto& [key, old_name] : old_keys)
    if (const auto it = new_keys.find(key); it != new_keys.end() && it->second != old_name)
      refuse_case_clash(shown_path(old_tree, old_name), shown_path(new_tree, it->second),
                        "so an update can't rename a file or directory by its case alone");
}

// One of the written form's limits on a text that carries a name.
struct TextLimit {
  std::size_t length;
  std::size_t max;
  const char* what;
};

// Limits are tried in the order given and the first one exceeded supplies the message; a length
// equal to its maximum passes.
std::optional<std::string> first_broken(std::initializer_list<TextLimit> limits) {
  for (const TextLimit& l : limits)
    if (l.length > l.max)
      return std::string(l.what) + " takes " + std::to_string(l.length) + " characters, more than the written form's " +
             std::to_string(l.max) + " (the compact form carries it)";
  return std::nullopt;
}

// An empty `kind` stands for a file to be removed. For the others, the limits apply to whole texts
// that contain the name, not just to the name. The fixed part of the progress line takes 14
// characters, so a name of 20 needs 34; a patched name of 12 with an old size of 70000 counts as
// 17.
std::optional<std::string> written_name_problem(std::string_view name, std::optional<ManifestFile::Kind> kind,
                                                std::uint64_t old_size) {
  if (!kind) return "the written form can't remove files (the compact form can)";
  const std::size_t temporary = temporary_name(name).size();
  if (*kind == ManifestFile::Kind::created)
    return first_broken({{name.size(), stream::kMaxMoveTarget, "its name"},
                         {std::string_view("creating  ... ").size() + name.size(), stream::kMaxPrint, "its progress line"},
                         {temporary, stream::kMaxTargetName, "its temporary name"}});
  return first_broken({{name.size() + std::to_string(old_size).size(), stream::kMaxCheckName,
                        "its name with the digits of its old size"},
                       {temporary, stream::kMaxTargetName, "its temporary name"},
                       {name.size(), stream::kMaxSourceName, "its name"}});
}

// Whether `part` is a device name: the base before its first dot, in any
// letter case.
bool is_device_name(std::string_view part) {
  // Without a dot, find gives npos and the whole part is the base. "nul.txt" gives "NUL" and
  // "com1.cfg" gives "COM1", both devices; "COM0", "COM10" and "console" are not. The cast to
  // unsigned char is needed because toupper is undefined for negative values other than EOF.
  std::string base(part.substr(0, part.find('.')));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

std::optional<std::string> windows_part_problem(std::string_view part) {
  for (const char c : part) {
    // The cast keeps bytes of UTF-8 letters, negative where char is signed, from counting as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return std::string("its name holds a control character, which Windows refuses");
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return std::string("its name holds \"") + c + "\", which Windows refuses";
  }
  // "." and ".." would fail here, so windows_name_problem skips them before it asks.
  if (part.ends_with('.') || part.ends_with(' '))
    return std::string("a part of its name ends in a ") + (part.ends_with('.') ? "dot" : "space") +
           ", which Windows drops";
  if (is_device_name(part)) return "\"" + std::string(part) + "\" is a device name on Windows";
  return std::nullopt;
}

}  // namespace

// Judges the name part by part, splitting at either separator: "bin/nul.txt" passes "bin" and
// fails at "nul.txt". Empty parts, as in "a//b", raise no problem.
std::optional<std::string> windows_name_problem(std::string_view name) {
  while (!name.empty()) {
    const std::size_t end = name.find_first_of("/\\");
    const std::string_view part = name.substr(0, end);
    if (part != "." && part != "..")
      if (auto why = windows_part_problem(part)) return why;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Stops at the first bad name in the manifest's order, and looks at the output names only, not at
// the paths of the versions on disk.
void refuse_windows_names(const std::vector<ManifestFile>& files) {
  for (const ManifestFile& f : files)
    if (const auto why = windows_name_problem(f.name)) throw ComposeError(f.name + ": " + *why);
}

// Old names get the general checks alone, even with `for_windows` set; only the new tree must fit
// a Windows disk. Both key maps have to be complete before the trees are compared.
void check_tree_names(const TreeListing& old_tree, const TreeListing& new_tree, bool for_windows) {
  refuse_unnamable(old_tree, false);
  refuse_unnamable(new_tree, for_windows);
  const auto old_keys = keyed_entries(old_tree);
  const auto new_keys = keyed_entries(new_tree);
  refuse_case_renames(old_tree, old_keys, new_tree, new_keys);
}

// `kind` and `old_size` matter to the written form only. The compact form judges the name by
// itself, so a removed file is held to the same limits as a created one.
std::optional<std::string> form_name_problem(stream::StreamForm form, std::string_view name,
                                             std::optional<ManifestFile::Kind> kind, std::uint64_t old_size) {
  if (form == stream::StreamForm::written) return written_name_problem(name, kind, old_size);
  switch (stream::long_name_fault(name)) {
    case stream::LongNameFault::none: return std::nullopt;
    case stream::LongNameFault::too_long:
      return "its name has " + std::to_string(name.size()) + " bytes, more than the " +
             std::to_string(stream::kMaxLongName) + " an update carries";
    case stream::LongNameFault::component_too_long:
      return "a part of its name has more than the " + std::to_string(stream::kMaxNameComponent) +
             " bytes an update carries";
    case stream::LongNameFault::nul: return "its name holds a NUL character";
    case stream::LongNameFault::not_utf8: return "its name is not UTF-8, which an update's names must be";
  }
  return std::nullopt;
}

}  // namespace velmora::composer
