#include "composer/compose/proof.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "applier/in_memory_run.h"
#include "common/dos_name.h"
#include "stream/format/compact_format.h"

namespace velmora::composer {

namespace {

// The first line of the applier's message.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every installation name the script writes or removes.
std::vector<std::string_view> installation_names(const Script& script) {
  std::vector<std::string_view> names;
  for (const ScriptFile& f : script.files) names.push_back(f.name);
  names.insert(names.end(), script.removed.begin(), script.removed.end());
  return names;
}

// The directories above each name as the installation has them: a link
// among them is what the applier refuses to write through.
void add_installation_directories(applier::MemoryPlatform& platform, const Script& script) {
  if (script.installation.empty()) return;
  for (const std::string_view dos_name : installation_names(script)) {
    const std::string name = dos_to_host_separators(dos_name);
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      std::error_code ec;
      const auto status = std::filesystem::symlink_status(script.installation / name.substr(0, at), ec);
      if (std::filesystem::is_symlink(status)) {
        platform.add_special(name.substr(0, at));
        break;
      }
      if (!std::filesystem::is_directory(status)) break;
      platform.add_directory(name.substr(0, at));
    }
  }
}

// Gives each patched file's old version in `platform` the executable bit
// the script says it has.
void add_old_modes(applier::MemoryPlatform& platform, const Script& script) {
  for (const ScriptFile& f : script.files)
    if (f.kind == ManifestFile::Kind::patched && f.old_executable) platform.set_executable(f.name, *f.old_executable);
}

// The bit a new file of a script that carries modes must come out with:
// what the block sets, a created file's default (not executable), or the
// old file's bit.
std::optional<bool> expected_executable(const ScriptFile& f) {
  if (!f.new_executable) return std::nullopt;
  if (const auto bits = mode_to_set(f)) return (*bits & stream::kModeExecutable) != 0;
  if (f.kind == ManifestFile::Kind::created) return false;
  return f.old_executable;
}

// Compares each new file's executable bit with what the script asks.
void check_modes(const applier::MemoryPlatform& platform, const Script& script) {
  for (const ScriptFile& f : script.files) {
    const std::optional<bool> expected = expected_executable(f);
    if (expected && platform.executable(f.name) != *expected)
      throw ComposeError("the composed stream leaves " + f.name + (*expected ? " not executable" : " executable"));
  }
}

// Puts every old file the stream reads where the applier finds it, each
// new file to be compared as it is written, and the files the stream only
// checks or removes.
void add_files(applier::MemoryPlatform& platform, const Script& script, const std::vector<FileVersions>& versions,
               const std::optional<TreeSources>& tree) {
  // The versions are read where they are mapped, and each new file is
  // compared as the interpreter writes it: no version is copied, whatever
  // its size.
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    if (script.files[k].kind == ManifestFile::Kind::patched)
      platform.add_outside_file(script.files[k].name, versions[k].old_content);
    platform.expect_file(script.files[k].temporary, versions[k].new_content);
  }
  if (tree)
    for (std::size_t j = 0; j < tree->others.size(); ++j)
      if (tree->read[tree->first_other() + j])
        platform.add_outside_file(script.sources[j].name, tree->others[j].bytes());
  // The installation's marker files and the files it removes (those no
  // block reads) are not the composer's to read: any file will do.
  if (script.findsource)
    for (const std::string& n : script.findsource->names)
      if (!platform.exists(n)) platform.add_file(n, {});
  for (const std::string& n : script.removed)
    if (!platform.exists(n)) platform.add_file(n, {});
  add_old_modes(platform, script);
}

}  // namespace

void prove_stream(const Script& script, const std::vector<FileVersions>& versions, const ComposedStream& composed) {
  applier::MemoryPlatform platform;
  add_installation_directories(platform, script);
  add_files(platform, script, versions, composed.tree);
  if (applier::apply_in_memory(platform, composed.bytes) != 0)
    throw ComposeError("the composed stream does not rebuild its files: " + first_line(platform.err));
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    if (!platform.holds(script.files[k].name, versions[k].new_content))
      throw ComposeError("the composed stream does not rebuild " + script.files[k].name);
  }
  // A removed file's name may be a directory now, holding new files.
  for (const std::string& n : script.removed)
    if (platform.file(n) != nullptr) throw ComposeError("the composed stream does not remove " + n);
  check_modes(platform, script);
}

}  // namespace velmora::composer
