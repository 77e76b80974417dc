/*
 * Builds the Script that a composition starts from, either out of a parsed manifest or out of one
 * pair of files, and works out which mode a file's block must set. Both builders only join paths
 * and copy values, without opening the files named.
 */
#include "composer/inputs/script.h"

#include "composer/listing/stream_check.h"
#include "stream/format/compact_format.h"

namespace velmora::composer {

std::optional<std::uint8_t> mode_to_set(const ScriptFile& file) {
  if (!file.new_executable) return std::nullopt;
  // A created file, or a patched one whose old bit is unknown, counts as not executable before. So
  // a created executable gives kModeExecutable, a patched file losing its bit gives 0, which is a
  // mode to set, and a created plain file gives nothing.
  const bool before = file.kind == ManifestFile::Kind::patched && file.old_executable.value_or(false);
  if (*file.new_executable == before) return std::nullopt;
  return *file.new_executable ? stream::kModeExecutable : std::uint8_t{0};
}

Script resolve_script(const Manifest& manifest, const std::filesystem::path& old_dir,
                      const std::filesystem::path& new_dir) {
  Script s;
  s.installation = old_dir;
  s.space = manifest.space;
  s.title = manifest.title;
  s.findsource = manifest.findsource;
  s.form = manifest.form;
  s.removed = manifest.remove;
  for (const ManifestFile& m : manifest.files) {
    ScriptFile f{.kind = m.kind,
                 .name = m.name,
                 .temporary = m.temporary,
                 .new_path = new_dir / m.new_path,
                 .old_size = m.old_size,
                 .old_checksum = m.old_checksum,
                 .new_size = m.new_size,
                 .new_checksum = m.new_checksum};
    // Left empty for a created file: joining even an empty name to old_dir would give a path to
    // the directory itself.
    if (m.kind == ManifestFile::Kind::patched) f.old_path = old_dir / m.old_path;
    s.files.push_back(std::move(f));
  }
  return s;
}

Script single_file_script(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                          std::optional<std::string> title) {
  Script s;
  s.title = std::move(title);
  // Only the base name enters the script: "build/old/app.bin" becomes "app.bin".
  const std::string name = old_file.filename().string();
  s.files.push_back(ScriptFile{.kind = ManifestFile::Kind::patched,
                               .name = name,
                               .temporary = temporary_name(name),
                               .old_path = old_file,
                               .new_path = new_file});
  return s;
}

}  // namespace velmora::composer
