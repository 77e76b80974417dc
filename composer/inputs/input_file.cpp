/*
 * Both readers start with require_regular_file, so a directory or a device is refused before its
 * content is touched. One then copies the bytes into a vector, the other maps them, and failures
 * to open or map come out as ComposeError.
 */
#include "composer/inputs/input_file.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "composer/inputs/script.h"

namespace velmora::composer {

namespace {

ComposeError unreadable(const std::filesystem::path& path, const std::string& why) {
  return ComposeError(path.string() + ": can't be read: " + why);
}

}  // namespace

void require_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) throw unreadable(path, ec.message());
  if (std::filesystem::is_directory(status)) throw unreadable(path, "it is a directory");
  if (!std::filesystem::is_regular_file(status)) throw unreadable(path, "not a regular file");
}

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  require_regular_file(path);
  std::error_code ec;
  // Binary mode keeps line ends untranslated, so the count read can match the file's size in
  // bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw unreadable(path, std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::filesystem::file_size(path, ec)));
  if (ec) throw unreadable(path, ec.message());
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file sized at 100 bytes that yields only 60 is refused here, not returned with a tail of
  // zeros.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) throw unreadable(path, "it changed while being read");
  return bytes;
}

MappedFile map_input(const std::filesystem::path& path, MappedFile::Reading reading) {
  require_regular_file(path);
  try {
    return MappedFile(path, reading);
  } catch (const std::runtime_error& e) {
    // The mapping's message already names the path and the reason, so it is passed on without
    // unreadable()'s prefix.
    throw ComposeError(e.what());
  }
}

}  // namespace velmora::composer
