// The composer's inputs read from disk: a regular file's whole content, or
// its bytes mapped (mapped_file.h), each refused with one error that names
// the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "composer/inputs/mapped_file.h"

namespace velmora::composer {

// Throws ComposeError ("PATH: can't be read: why") unless `path` is a
// regular file.
void require_regular_file(const std::filesystem::path& path);

// The whole content of a file. Throws ComposeError.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

// The regular file at `path`, mapped for `reading`. Throws ComposeError.
MappedFile map_input(const std::filesystem::path& path, MappedFile::Reading reading);

}  // namespace velmora::composer
