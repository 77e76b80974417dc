#include "composer/inputs/mapped_file.h"

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "composer/inputs/mapped_file_platform.h"

namespace velmora::composer {

namespace {

// Every live mapping, so that a limit can let go of their pages.
std::mutex mappings_lock;
std::set<const MappedFile*>& mappings() {
  static std::set<const MappedFile*> all;
  return all;
}

// Whether a ResidentPagesLimit lives.
std::atomic<bool> limit_lives{false};

}  // namespace

std::runtime_error mapping::unreadable(std::string_view path_text, std::string_view why) {
  return std::runtime_error(std::string(path_text) + ": can't be read: " + std::string(why));
}

// Every MappedFile is in the list from its construction to its end, so that
// one given a mapping by assignment is let go of as well.
MappedFile::MappedFile() {
  const std::lock_guard lock(mappings_lock);
  mappings().insert(this);
}

MappedFile::MappedFile(const std::filesystem::path& path, Reading reading) : MappedFile() {
  reading_ = reading;
  const mapping::View view = mapping::map_file(path);
  const std::lock_guard lock(mappings_lock);
  data_ = view.data;
  size_ = view.size;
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
  mapping::unmap({data_, size_});
  data_ = nullptr;
  size_ = 0;
}

void MappedFile::release_pages() const { mapping::release_pages({data_, size_}); }

ResidentPagesLimit::Slot::Slot() {
  if (limit_lives.exchange(true))
    throw std::logic_error("a ResidentPagesLimit is live already: only one may watch the mappings at a time");
}

ResidentPagesLimit::Slot::~Slot() { limit_lives = false; }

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
