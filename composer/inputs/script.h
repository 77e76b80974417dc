// A script: what one update does, with the places of its files' versions on
// disk. A manifest (manifest.h), `mkpatch file` and a tree's walk
// (tree_script.h) each make one; the composition (compose/compose_stream.h)
// turns it into a stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "composer/inputs/manifest.h"
#include "composer/inputs/stream_form.h"

namespace velmora::composer {

// A script that can't be composed: unreadable files, broken pins, a broken
// rule or limit, or a stream that doesn't rebuild its files.
class ComposeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One output file with the places of its versions on disk.
struct ScriptFile {
  ManifestFile::Kind kind = ManifestFile::Kind::patched;
  std::string name = {};
  std::string temporary = {};
  std::filesystem::path old_path = {};  // patched files only
  std::filesystem::path new_path = {};
  // What the manifest pins of each version, or nothing.
  std::optional<std::uint64_t> old_size = std::nullopt;
  std::optional<std::uint32_t> old_checksum = std::nullopt;
  std::optional<std::uint64_t> new_size = std::nullopt;
  std::optional<std::uint32_t> new_checksum = std::nullopt;
  // The executable bit of each version where the script carries modes (a
  // tree's files), or nothing: the new file keeps what the applier gives it
  // (the replaced file's attributes, a created file's defaults).
  std::optional<bool> old_executable = std::nullopt;  // patched files only
  std::optional<bool> new_executable = std::nullopt;
};

// The `setmode` bits a file's block carries: only where the applier would
// otherwise leave another mode (a created file that is executable, a
// patched file whose bit changes), so that a stream without such files
// needs no revision 2.
std::optional<std::uint8_t> mode_to_set(const ScriptFile& file);

// An old file that the script leaves as it is (unchanged, or only in the old
// tree), named as the stream names it: a revision 2 stream may build new
// files from it.
struct ScriptSource {
  std::string name;
  std::filesystem::path path;
};

struct Script {
  // The directory holding the installation the script updates (its old
  // files), or empty: the check of the composed stream finds there which
  // directories the installation has.
  std::filesystem::path installation;
  SpaceFigure space = SpaceFigure::peak;
  std::optional<std::string> title;
  std::optional<FindSource> findsource;
  std::vector<ScriptFile> files;
  // Installation files the commit removes, as the stream names them (the
  // compact form only: a stream that removes is revision 2).
  std::vector<std::string> removed;

  // Old files besides the patched files' old versions that a revision 2
  // stream may take bytes from (a moved or copied file, pieces two files
  // share). Read only when the stream takes revision 2.
  std::vector<ScriptSource> sources;
  // A whole tree's script: in the compact form it takes revision 2, whose
  // files may be built from any old file and share one literals section.
  bool whole_tree = false;
  // The form of the stream: written (every applier reads it) or compact
  // (smallest; an applier that reads the compact form).
  stream::StreamForm form = kDefaultStreamForm;
  // Bytes the composition may hold in memory; 0: the machine's default.
  // How it is shared out is compose/memory_budget.h's.
  std::uint64_t memory_budget = 0;
};

// The manifest's files with their paths under `old_dir` and `new_dir`.
Script resolve_script(const Manifest& manifest, const std::filesystem::path& old_dir,
                      const std::filesystem::path& new_dir);

// The one-file update of `mkpatch file`: checks and rebuilds the file named
// like `old_file`'s base name in the directory where the program runs.
Script single_file_script(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                          std::optional<std::string> title);

}  // namespace velmora::composer
