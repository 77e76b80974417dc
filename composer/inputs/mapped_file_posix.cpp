// MappedFile's system calls on POSIX: a private read-only mmap, madvise to
// let go of its pages, and Linux's /proc/self/statm for the file pages held.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "composer/inputs/mapped_file.h"
#include "composer/inputs/mapped_file_platform.h"

namespace velmora::composer {

namespace {

// The system's reason for `error`, refusing `path`.
std::runtime_error failure(const std::filesystem::path& path, int error) {
  return mapping::unreadable(path.string(), std::generic_category().message(error));
}

}  // namespace

mapping::View mapping::map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure(path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw failure(path, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw unreadable(path.string(), kNotRegularReason);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  View view;
  if (size > 0) {
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw failure(path, error);
    }
    view = {static_cast<const std::uint8_t*>(at), size};
  }
  ::close(fd);  // the mapping keeps the file
  return view;
}

void mapping::unmap(View view) noexcept {
  if (view.data != nullptr) ::munmap(const_cast<std::uint8_t*>(view.data), view.size);
}

void mapping::release_pages(View view) noexcept {
  // A private mapping never written holds only the file's own pages:
  // dropping them loses nothing.
  if (view.data != nullptr) ::madvise(const_cast<std::uint8_t*>(view.data), view.size, MADV_DONTNEED);
}

std::uint64_t resident_file_bytes() {
  // statm: size, resident, shared (file-backed resident pages), ... in pages.
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0, shared = 0;
  const int got = std::fscanf(statm, "%llu %llu %llu", &size, &resident, &shared);
  std::fclose(statm);
  return got == 3 ? shared * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace velmora::composer
