// The manifest of an update script: a TOML file naming the script's title,
// its `findsource` message and names, and its output files in block order.
//
//   title = "update to VX7700 V2.0\n\n"
//   space = "largest"                 # optional: the `checkspace` figure, "peak"
//                                     # (default: all new files at once, as the
//                                     # applier stages them) or "largest" (the
//                                     # largest new file alone)
//   form = "written"                  # optional: the stream's form, "compact"
//                                     # (smallest, needs an applier that reads
//                                     # it) or "written"; default
//                                     # kDefaultStreamForm (stream_form.h)
//   remove = ["old\\intro.dat",        # optional: installation files the update
//             "docs/readme-1.0.txt"]  # removes (the compact form only)
//   [findsource]                      # optional
//   message = "couldn't find files to update"
//   names = ["_vx7700.exe", "adlib.mdi", "adlibg.mdi"]
//   [[file]]
//   kind = "patched"                  # or "created"
//   name = "_vx7700.exe"              # final name as the stream carries it
//   temporary = "_vx7700.$$$"
//   old = "_vx7700.exe"               # optional, patched only (default: name, "\" as "/")
//   new = "_vx7700.exe"               # optional (same default)
//   old_size = 1682129                # optional pins; old_* for patched files only
//   old_checksum = 0x13F406BC
//   new_size = 1675537
//   new_checksum = 0x7F0D6D3C
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "composer/inputs/stream_form.h"

namespace velmora::composer {

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FindSource {
  std::string message;
  std::vector<std::string> names;
};

struct ManifestFile {
  enum class Kind { patched, created };
  Kind kind = Kind::patched;
  std::string name;
  std::string temporary;
  std::string old_path;  // relative to the old directory (patched files)
  std::string new_path;  // relative to the new directory
  std::optional<std::uint64_t> old_size;
  std::optional<std::uint32_t> old_checksum;
  std::optional<std::uint64_t> new_size;
  std::optional<std::uint32_t> new_checksum;
};

// The free space a script's `checkspace` requires.
enum class SpaceFigure {
  peak,     // every new file at once: what the applier holds before it commits
  largest,  // the largest new file alone
};

struct Manifest {
  std::string title;
  SpaceFigure space = SpaceFigure::peak;
  stream::StreamForm form = kDefaultStreamForm;
  std::optional<FindSource> findsource;
  std::vector<ManifestFile> files;
  // Installation files the update removes, as the stream names them.
  std::vector<std::string> remove;
};

// Parses manifest text; `origin` names it in error messages. Throws
// ManifestError for TOML syntax errors, missing or mistyped keys, unknown
// keys, values out of range, texts holding a NUL character, absolute "old" or
// "new" paths and pins that don't apply to a file's kind; and removals in
// the written form, of a name no stream carries, of a temporary name, of a
// name twice or of a file the script writes (names compared as the applier
// resolves them, without letter case).
Manifest parse_manifest(std::string_view text, std::string_view origin);

// Reads and parses the manifest file at `path`.
Manifest read_manifest(const std::filesystem::path& path);

}  // namespace velmora::composer
