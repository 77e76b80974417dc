// Writing a file so that its final name never holds a partial file: the
// bytes go to a fresh temporary file beside it, are synced, and the
// temporary file is renamed into place in one step.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <sys/types.h>

namespace velmora {

// Writes the concatenation of `pieces` to `path` with permission bits `mode`;
// its directory must exist. On any failure nothing is left under a
// new name and `path` keeps what it held; throws std::runtime_error naming
// the file and the system's reason.
void write_file_atomically(const std::filesystem::path& path,
                           std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode = 0644);

}  // namespace velmora
