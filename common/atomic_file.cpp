/*
 * Pieces go in order into a mkstemp file in the target's own directory, which then gets its mode,
 * is synced and is renamed over the target. The first step that fails keeps the rename from
 * running, and its errno is carried past the cleanup into the exception.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora {
namespace {

// write may take fewer bytes than asked, so the span shrinks by what was taken until it is empty.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& reason) {
  throw std::runtime_error(path.string() + ": can't be written: " + reason);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path,
                           std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Beside the target, because rename can't cross file systems.
  std::string temporary = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail(path, std::strerror(errno));
  bool ok = true;
  for (const auto piece : pieces) ok = ok && write_all(fd, piece);
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // Saved at once, since close and unlink below can overwrite errno.
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    fail(path, std::strerror(err));
  }
}

}  // namespace velmora
