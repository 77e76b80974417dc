/*
 * Turns a script's file list into mapped, checksummed contents, one entry per script file in the
 * same order, and stops with a ComposeError at a version that breaks its pins. Each version is
 * size-checked for the written form, mapped, then hashed and compared with its pins. A separate
 * size query looks only at the disk and maps nothing, so it can run before the reading.
 */
#include "composer/compose/versions.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "common/in_parallel.h"
#include "common/text_format.h"
#include "composer/inputs/input_file.h"
#include "stream/format/stream_format.h"

namespace velmora::composer {

namespace {

FileIdentity identify_version(const std::string& name, const char* which, std::span<const std::uint8_t> content,
                              std::optional<std::uint64_t> pinned_size, std::optional<std::uint32_t> pinned_checksum) {
  const FileIdentity v = identify(content);
  // A pin that isn't set is not compared. Size goes first, so a version of the wrong length is
  // reported by its byte count even where its checksum differs too.
  if (pinned_size && *pinned_size != v.size)
    throw ComposeError(name + ": the " + std::string(which) + " version has " + std::to_string(v.size) +
                       " bytes, the manifest pins " + std::to_string(*pinned_size));
  if (pinned_checksum && *pinned_checksum != v.checksum)
    throw ComposeError(name + ": the " + std::string(which) + " version's checksum is " + hex32(v.checksum) +
                       ", the manifest pins " + hex32(*pinned_checksum));
  return v;
}

// A version's bytes, mapped; for the written form refused by its size
// before a byte is read (its sizes and positions are signed 32-bit numbers;
// the compact form's are 64-bit).
MappedFile map_version(const std::string& name, const char* which, const std::filesystem::path& path,
                       stream::StreamForm form, MappedFile::Reading reading) {
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t, which would pass for a huge file; the !ec
  // test, evaluated after the call, leaves such a path to map_input.
  if (form == stream::StreamForm::written && std::filesystem::file_size(path, ec) > stream::kMaxSigned32 && !ec)
    throw ComposeError(name + ": the " + which + " version has 2 GiB or more, past the written form's limit of 2 GiB "
                       "(--written, or form = \"written\"): the compact form carries files of any size");
  return map_input(path, reading);
}

// Whether a patched file's two versions are worth reading on two threads
// at once: a large pair's reading and checksums take a second or more.
bool read_both_at_once(const ScriptFile& f) {
  constexpr std::uintmax_t kLarge = std::uintmax_t{1} << 20;
  std::error_code ec;
  // Both versions must reach 1 MiB (1,048,576 bytes): a 5 MiB old version with a 10 KiB new one is
  // read in turn.
  return f.kind == ManifestFile::Kind::patched && std::filesystem::file_size(f.old_path, ec) >= kLarge && !ec &&
         std::filesystem::file_size(f.new_path, ec) >= kLarge && !ec;
}

}  // namespace

std::uint64_t largest_version(const Script& script) {
  std::uint64_t largest = 0;
  for (const ScriptFile& f : script.files)
    for (const auto* path : {&f.old_path, &f.new_path}) {
      std::error_code ec;
      // An empty path, such as a created file's old one, counts as 0; a size that can't be read is
      // skipped here without an error.
      const std::uintmax_t size = path->empty() ? 0 : std::filesystem::file_size(*path, ec);
      if (!ec) largest = std::max<std::uint64_t>(largest, size);
    }
  return largest;
}

std::vector<FileVersions> read_versions(const Script& script) {
  // Sized once up front, so the references the two lambdas hold stay valid.
  std::vector<FileVersions> versions(script.files.size());
  for (std::size_t k = 0; k < script.files.size(); ++k) {
    const ScriptFile& f = script.files[k];
    FileVersions& v = versions[k];
    const auto read_old = [&] {
      if (f.kind != ManifestFile::Kind::patched) return;
      v.old_file = map_version(f.name, "old", f.old_path, script.form, MappedFile::Reading::anywhere);
      // The span views the mapping held in the same entry, so it is good only as long as that
      // mapping is kept.
      v.old_content = v.old_file.bytes();
      v.old_identity = identify_version(f.name, "old", v.old_content, f.old_size, f.old_checksum);
    };
    const auto read_new = [&] {
      v.new_file = map_version(f.name, "new", f.new_path, script.form, MappedFile::Reading::in_passes);
      v.new_content = v.new_file.bytes();
      v.new_identity = identify_version(f.name, "new", v.new_content, f.new_size, f.new_checksum);
    };
    if (read_both_at_once(f)) {
      // The two lambdas may overlap because they write different members of the entry and only
      // read the script.
      in_parallel(read_old, read_new);
    } else {
      read_old();
      read_new();
    }
  }
  return versions;
}

}  // namespace velmora::composer
