/*
 * Writes a generated file under a hidden ".part" name next to its target and renames it over the
 * target once it is complete.
 */
#include "payloads/gamedata/file_output.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace velmora::gamedata {

void write_game_file(const std::filesystem::path& root, const GameFile& file) {
  const std::filesystem::path target = root / std::filesystem::path(file.path);
  const std::filesystem::path partial = target.parent_path() / ("." + target.filename().string() + ".part");
  // Does not return, and the code after each call relies on that. Errors from the removal are
  // dropped so that the first failure is the one reported.
  const auto fail = [&](const std::string& what) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw std::runtime_error(what + ": " + target.string());
  };

  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) fail("cannot make the directory for " + file.path + " (" + ec.message() + ")");

  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (out == nullptr) fail("cannot create");
  // An empty vector's data() may be null, so fwrite is skipped.
  const bool written = file.bytes.empty() || std::fwrite(file.bytes.data(), 1, file.bytes.size(), out) == file.bytes.size();
  // Closing flushes buffered bytes, so a full disk may show up only here.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) fail("cannot write");
  std::filesystem::rename(partial, target, ec);
  if (ec) fail("cannot rename into place (" + ec.message() + ")");
}

}  // namespace velmora::gamedata
