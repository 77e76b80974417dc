// The system's side of MappedFile: one file per system
// (mapped_file_posix.cpp, mapped_file_win32.cpp), each also defining
// resident_file_bytes(). mapped_file.cpp builds the rest on it. Internal to
// composer/inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace velmora::composer::mapping {

// A whole file's bytes, mapped read only; `data` is null for an empty file.
struct View {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Maps the regular file at `path` whole. Throws unreadable(...) with the
// system's reason when it can't be opened or mapped, and with
// kNotRegularReason when it is a directory or a device.
View map_file(const std::filesystem::path& path);

// Unmaps a view map_file made; nothing for an empty one.
void unmap(View view) noexcept;

// Takes `view`'s pages out of this process's memory, leaving them to the
// system's file cache; a later read maps them in again, the same bytes.
void release_pages(View view) noexcept;

// Why a path that names no regular file is refused.
inline constexpr std::string_view kNotRegularReason = "not a regular file";

// The one text of a file map_file refuses: "<path_text>: can't be read:
// <why>" (mapped_file.cpp).
std::runtime_error unreadable(std::string_view path_text, std::string_view why);

}  // namespace velmora::composer::mapping
