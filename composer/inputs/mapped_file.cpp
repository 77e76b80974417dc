#include "composer/inputs/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velmora::composer {

namespace {

// Every live mapping, so that a limit can let go of their pages.
std::mutex mappings_lock;
std::set<const MappedFile*>& mappings() {
  static std::set<const MappedFile*> all;
  return all;
}

std::runtime_error failure(const std::filesystem::path& path, int error) {
  return std::runtime_error(path.string() + ": can't be read: " + std::generic_category().message(error));
}

}  // namespace

// Every MappedFile is in the list from its construction to its end, so that
// one given a mapping by assignment is let go of as well.
MappedFile::MappedFile() {
  const std::lock_guard lock(mappings_lock);
  mappings().insert(this);
}

MappedFile::MappedFile(const std::filesystem::path& path, Reading reading) : MappedFile() {
  reading_ = reading;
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
    throw std::runtime_error(path.string() + ": can't be read: not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw failure(path, error);
    }
    const std::lock_guard lock(mappings_lock);
    data_ = static_cast<const std::uint8_t*>(at);
    size_ = size;
  }
  ::close(fd);  // the mapping keeps the file
}

MappedFile::MappedFile(MappedFile&& other) noexcept : MappedFile() {
  const std::lock_guard lock(mappings_lock);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  reading_ = other.reading_;
}

// A mapping changes hands or goes only under the list's lock: a limit's
// watcher must never let go of pages at an address unmapped meanwhile (and
// perhaps reused for memory whose bytes that would lose).
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    const std::lock_guard lock(mappings_lock);
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reading_ = other.reading_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  const std::lock_guard lock(mappings_lock);
  unmap();
  mappings().erase(this);
}

void MappedFile::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

void MappedFile::release_pages() const {
  // A private mapping never written holds only the file's own pages:
  // dropping them loses nothing.
  if (data_ != nullptr) ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_DONTNEED);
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

// The program's own file pages (its code, its libraries) are there before
// any version is mapped: the limit counts what comes on top of them.
ResidentPagesLimit::ResidentPagesLimit(std::uint64_t limit)
    : base_(resident_file_bytes()), limit_(limit), watcher_([this] { watch(); }) {}

ResidentPagesLimit::~ResidentPagesLimit() {
  stop_ = true;
  watcher_.join();
}

void ResidentPagesLimit::watch() {
  // A pass at memory speed maps some 10 MB in 2 ms: the limit is passed by
  // little more before the pages go. A look costs some microseconds.
  using namespace std::chrono_literals;
  while (!stop_) {
    std::this_thread::sleep_for(2ms);
    if (resident_file_bytes() <= base_ + limit_) continue;
    const std::lock_guard lock(mappings_lock);
    for (const MappedFile* m : mappings())
      if (m->reading_ == MappedFile::Reading::in_passes) m->release_pages();
    if (resident_file_bytes() <= base_ + limit_ / 4 * 3) continue;
    for (const MappedFile* m : mappings()) m->release_pages();
  }
}

}  // namespace velmora::composer
