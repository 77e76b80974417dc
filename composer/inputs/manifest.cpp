/*
 * Turns TOML text into a Manifest, stopping at the first problem with a ManifestError that names
 * the origin and the place. read_manifest loads the text and hands it to parse_manifest, which
 * reads the root settings, then the file entries, then the removals. Removals come last because
 * they depend on the stream form and are compared with the names of the files already read. A
 * Reader carries the origin through the typed lookups. A table's keys are checked before its
 * values are read, so a misspelt optional key is an error and not a silent default.
 */
#include "composer/inputs/manifest.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <set>
#include <toml++/toml.h>

#include "common/dos_name.h"
#include "composer/listing/stream_check.h"
#include "stream/format/stream_format.h"

namespace velmora::composer {

namespace {

class Reader {
 public:
  explicit Reader(std::string origin) : origin_(std::move(origin)) {}

  // With origin "m.toml" and where "file 1" the message starts "m.toml: file 1: "; an empty where,
  // used for root keys, drops the middle part. Since this never returns, callers may use a pointer
  // right after a null check that ends here.
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw ManifestError(origin_ + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  void only_keys(const toml::table& t, const std::string& where, std::initializer_list<std::string_view> keys) const {
    for (const auto& [key, value] : t)
      if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) fail(where, "unknown key \"" + std::string(key.str()) + "\"");
  }

  std::string text(const toml::table& t, const std::string& where, std::string_view key) const {
    const auto* node = t.get(key);
    if (node == nullptr) fail(where, "\"" + std::string(key) + "\" is missing");
    if (!node->is_string()) fail(where, "\"" + std::string(key) + "\" must be a string");
    return without_nul(node->as_string()->get(), where, key);
  }

  // Stream strings end at a NUL and file names are cut there: one inside a
  // text would change what it means.
  const std::string& without_nul(const std::string& s, const std::string& where, std::string_view key) const {
    if (s.find('\0') != std::string::npos) fail(where, "\"" + std::string(key) + "\" holds a NUL character");
    return s;
  }

  // A path under the --old or --new directory.
  std::optional<std::string> relative_path(const toml::table& t, const std::string& where, std::string_view key) const {
    // An absent key stays nullopt, which lets read_file_entry fall back to the file's name.
    auto path = optional_text(t, where, key);
    if (path && std::filesystem::path(*path).is_absolute())
      fail(where, "\"" + std::string(key) + "\" must be relative to its directory");
    return path;
  }

  // Only absence gives nullopt: a key that is present with another type still fails in text().
  std::optional<std::string> optional_text(const toml::table& t, const std::string& where, std::string_view key) const {
    if (!t.contains(key)) return std::nullopt;
    return text(t, where, key);
  }

  // An absent key gives nullopt, so a checksum pinned to 0 differs from no pin. The range is
  // checked on the signed 64-bit value before the cast: 4294967295 passes, while 4294967296 would
  // wrap to 0.
  std::optional<std::uint32_t> number(const toml::table& t, const std::string& where, std::string_view key) const {
    const auto* node = t.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) fail(where, "\"" + std::string(key) + "\" must be an integer");
    const std::int64_t v = node->as_integer()->get();
    if (v < 0 || v > 0xFFFF'FFFFLL) fail(where, "\"" + std::string(key) + "\" is out of the 32-bit range");
    return static_cast<std::uint32_t>(v);
  }
  // A file size: any integer from 0 on (a TOML integer is below 2^63).
  std::optional<std::uint64_t> size(const toml::table& t, const std::string& where, std::string_view key) const {
    const auto* node = t.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) fail(where, "\"" + std::string(key) + "\" must be an integer");
    const std::int64_t v = node->as_integer()->get();
    if (v < 0) fail(where, "\"" + std::string(key) + "\" can't be negative");
    return static_cast<std::uint64_t>(v);
  }

 private:
  std::string origin_;
};

// Makes a default path from a stream name: "iff\256\gamopts.lbm" becomes "iff/256/gamopts.lbm".
// The name itself keeps its backslashes in the manifest.
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

ManifestFile read_file_entry(const Reader& r, const toml::table& t, std::size_t index) {
  // Messages count entries from 1: index 0 is reported as "file 1".
  const std::string where = "file " + std::to_string(index + 1);
  r.only_keys(t, where, {"kind", "name", "temporary", "old", "new", "old_size", "old_checksum", "new_size", "new_checksum"});
  ManifestFile f;
  const std::string kind = r.text(t, where, "kind");
  if (kind == "patched") f.kind = ManifestFile::Kind::patched;
  else if (kind == "created") f.kind = ManifestFile::Kind::created;
  else r.fail(where, "kind must be \"patched\" or \"created\", not \"" + kind + "\"");
  f.name = r.text(t, where, "name");
  f.temporary = r.text(t, where, "temporary");
  // The final and the temporary name are both tested, since either could collide with a file the
  // commit keeps.
  for (const std::string* name : {&f.name, &f.temporary})
    if (stream::is_commit_name(*name))
      r.fail(where, "\"" + *name + "\" is a name the applier's commit keeps for its own files");
  // Only the default goes through slashes(); a path given in the manifest is kept as written.
  f.new_path = r.relative_path(t, where, "new").value_or(slashes(f.name));
  f.new_size = r.size(t, where, "new_size");
  f.new_checksum = r.number(t, where, "new_checksum");
  if (f.kind == ManifestFile::Kind::patched) {
    f.old_path = r.relative_path(t, where, "old").value_or(slashes(f.name));
    f.old_size = r.size(t, where, "old_size");
    f.old_checksum = r.number(t, where, "old_checksum");
  } else {
    // Keys about an old version are refused for a created file instead of being ignored, so a
    // wrong kind shows up at once.
    for (std::string_view key : {"old", "old_size", "old_checksum"})
      if (t.contains(key)) r.fail(where, "a created file has no \"" + std::string(key) + "\"");
  }
  return f;
}

// The names of `remove`; each must be an installation file's name, once.
std::vector<std::string> read_removals(const Reader& r, const toml::table& root, stream::StreamForm form) {
  const auto* node = root.get("remove");
  if (node == nullptr) return {};
  const auto* names = node->as_array();
  if (names == nullptr) r.fail("remove", "must be an array of strings");
  // An empty array is accepted in the written form too, as it asks for no removal.
  if (form == stream::StreamForm::written && !names->empty())
    r.fail("remove", "the written form can't remove files (the compact form can: leave out form = \"written\")");
  std::vector<std::string> removed;
  std::set<std::string> keys;
  for (const auto& n : *names) {
    if (!n.is_string()) r.fail("remove", "must be an array of strings");
    const std::string& name = r.without_nul(n.as_string()->get(), "remove", "remove");
    if (const auto problem = name_problem(name)) r.fail("remove", *problem);
    if (stream::is_commit_name(name))
      r.fail("remove", "\"" + name + "\" is a name the applier's commit keeps for its own files");
    if (stream::is_temporary_name(name))
      r.fail("remove", "\"" + name + "\" is a temporary name (\".$$$\"), no installation file's");
    // Duplicates are found by key, not by spelling: after "d/b.dat", the name "D\B.DAT" yields the
    // same key and insert reports false. The list returned keeps the manifest's own spelling and
    // order.
    if (!keys.insert(dos_name_key(name)).second) r.fail("remove", "\"" + name + "\" is named twice");
    removed.push_back(name);
  }
  return removed;
}

// A file may not be both written and removed.
void refuse_removing_written(const Reader& r, const Manifest& m) {
  std::set<std::string> written;
  // Only final names are collected, under the same key that read_removals uses, so removing
  // "A.EXE" clashes with a written "a.exe".
  for (const ManifestFile& f : m.files) written.insert(dos_name_key(f.name));
  for (const std::string& name : m.remove)
    if (written.contains(dos_name_key(name)))
      r.fail("remove", "\"" + name + "\" is also a file the script writes");
}

}  // namespace

Manifest parse_manifest(std::string_view text, std::string_view origin) {
  const Reader r{std::string(origin)};
  toml::table root;
  try {
    root = toml::parse(text, origin);
  } catch (const toml::parse_error& e) {
    std::ostringstream where;
    where << "line " << e.source().begin.line;
    r.fail(where.str(), std::string(e.description()));
  }
  r.only_keys(root, "", {"title", "space", "form", "remove", "findsource", "file"});
  Manifest m;
  m.title = r.text(root, "", "title");
  // An absent key leaves the default set in Manifest; an unknown word is an error. The form below
  // works the same way.
  if (const auto space = r.optional_text(root, "", "space")) {
    if (*space == "peak") m.space = SpaceFigure::peak;
    else if (*space == "largest") m.space = SpaceFigure::largest;
    else r.fail("", "space must be \"peak\" or \"largest\", not \"" + *space + "\"");
  }
  if (const auto form = r.optional_text(root, "", "form")) {
    if (*form == "compact") m.form = stream::StreamForm::compact;
    else if (*form == "written") m.form = stream::StreamForm::written;
    else r.fail("", "form must be \"compact\" or \"written\", not \"" + *form + "\"");
  }
  if (const auto* node = root.get("findsource")) {
    const auto* t = node->as_table();
    if (t == nullptr) r.fail("findsource", "must be a table");
    r.only_keys(*t, "findsource", {"message", "names"});
    FindSource fs;
    fs.message = r.text(*t, "findsource", "message");
    // get_as gives null both for a missing key and for one of another type, so one message covers
    // both. An empty array passes.
    const auto* names = t->get_as<toml::array>("names");
    if (names == nullptr) r.fail("findsource", "\"names\" must be an array of strings");
    for (const auto& n : *names) {
      if (!n.is_string()) r.fail("findsource", "\"names\" must be an array of strings");
      fs.names.push_back(r.without_nul(n.as_string()->get(), "findsource", "names"));
    }
    m.findsource = std::move(fs);
  }
  // A missing "file", one that isn't an array and an empty one all end in the same message: a
  // manifest needs at least one output file.
  const auto* files = root.get_as<toml::array>("file");
  if (files == nullptr || files->empty()) r.fail("", "no [[file]] entries");
  for (std::size_t k = 0; k < files->size(); ++k) {
    const auto* t = (*files)[k].as_table();
    // Reached by an array of plain values, such as file = [1], whose elements are no tables.
    if (t == nullptr) r.fail("file " + std::to_string(k + 1), "must be a table");
    m.files.push_back(read_file_entry(r, *t, k));
  }
  m.remove = read_removals(r, root, m.form);
  refuse_removing_written(r, m);
  return m;
}

Manifest read_manifest(const std::filesystem::path& path) {
  std::error_code ec;
  // Checked first because some systems open a directory as a stream that yields no text, which
  // would be reported as a missing title. If this query itself fails it returns false, and opening
  // the file gives the reason.
  if (std::filesystem::is_directory(path, ec)) throw ManifestError(path.string() + ": can't be read: it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ManifestError(path.string() + ": can't be read: " + std::error_code(errno, std::generic_category()).message());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_manifest(text.str(), path.string());
}

}  // namespace velmora::composer
