// Composes update scripts: reads the old and new versions of every output
// file once, writes the preamble (with the removals), one block per file
// (with the executable bit where it changes) and `end`, checks the
// result against the stream's rules and limits, runs it through the
// applier's own interpreter in memory, and appends it to an applier image as
// a patch program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "composer/manifest.h"
#include "composer/stream_form.h"

namespace velmora {

// A script that can't be composed: unreadable files, broken pins, a broken
// rule or limit, or a stream that doesn't rebuild its files.
class ComposeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One output file with the places of its versions on disk.
struct ScriptFile {
  ManifestFile::Kind kind = ManifestFile::Kind::patched;
  std::string name;
  std::string temporary;
  std::filesystem::path old_path;  // patched files only
  std::filesystem::path new_path;
  std::optional<std::uint64_t> old_size;
  std::optional<std::uint32_t> old_checksum;
  std::optional<std::uint64_t> new_size;
  std::optional<std::uint32_t> new_checksum;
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
  StreamForm form = kDefaultStreamForm;
  // Bytes the composition may hold in memory; 0: default_memory_budget().
  // Half of it bounds the diff's index of an old file (beyond, the diff
  // takes a sparser index and says so), a quarter the versions' pages held
  // at once; the streams' sections and edits take the rest.
  std::uint64_t memory_budget = 0;
};

// What this machine can spare for a composition: half its physical memory.
std::uint64_t default_memory_budget();

// The manifest's files with their paths under `old_dir` and `new_dir`.
Script resolve_script(const Manifest& manifest, const std::filesystem::path& old_dir,
                      const std::filesystem::path& new_dir);

// The one-file update of `mkpatch file`: checks and rebuilds the file named
// like `old_file`'s base name in the directory where the program runs.
Script single_file_script(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                          std::optional<std::string> title);

// Called with the file being diffed (empty once all are done), work done and
// total work.
using ComposeProgress = std::function<void(const std::string& file, std::uint64_t done, std::uint64_t total)>;
// Called with a sentence for the publisher: how a file's diff kept within
// the memory budget ("game.pak: bounded mode: ...").
using ComposeNotice = std::function<void(const std::string& text)>;

// The patch stream (data section, command section, trailer) of `script`, in
// the script's form, checked against the rules and run through the applier's
// interpreter in memory, each new file compared as it is rebuilt. Throws
// ComposeError, before reading any file for a written-form script that
// removes files or sets a mode or has a version of 2 GiB or more. Its
// memory stays within the script's budget, but for the stream itself.
std::vector<std::uint8_t> compose_stream(const Script& script, const ComposeProgress& progress = {},
                                         const ComposeNotice& notice = {});

// Throws ComposeError unless `bytes`, the file at `image`, is a bare applier
// image: an ELF or PE image with nothing after its end, so that a stream
// appended to it starts where the applier looks for it.
void require_bare_image(const std::filesystem::path& image, std::span<const std::uint8_t> bytes);

// Writes the applier image at `image` followed by `stream` to `program`,
// executable (a Windows image with zero bytes between the two that make the
// program's size a multiple of 8, so that it can be signed), through a
// temporary file in the same directory so that no half-written program ever
// carries the final name. Throws ComposeError, writing nothing, when `image`
// is no bare applier image (require_bare_image).
void write_program(const std::filesystem::path& image, std::span<const std::uint8_t> stream,
                   const std::filesystem::path& program);

// The whole content of a file. Throws ComposeError.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

}  // namespace velmora
