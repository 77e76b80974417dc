// The composer's view of an input file: its bytes mapped into memory, read
// only, so that a version of many GiB is read as the diff reaches it and
// not copied first. A mapped file's pages that were read count towards the
// process's resident memory until they are let go; a ResidentPagesLimit lets
// go of every mapping's pages once their total passes a limit (they stay in
// the system's file cache, and a later read maps them in again), which keeps
// the memory of a pass over files larger than memory bounded.
//
// The system calls are in mapped_file_posix.cpp and mapped_file_win32.cpp
// (mapped_file_platform.h); what is common to both is in mapped_file.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <thread>

namespace velmora::composer {

class MappedFile {
 public:
  // How the file's bytes are mostly read: front to back in passes (a new
  // version, whose pages behind a pass are cold), or anywhere (an old
  // version, which the diff and the proof seek in). A limit lets go of the
  // first kind's pages first.
  enum class Reading : std::uint8_t { anywhere, in_passes };

  // No file: empty bytes.
  MappedFile();
  // Maps the regular file at `path`. Throws std::runtime_error
  // "<path>: can't be read: <the system's reason>" when it can't be opened
  // or mapped, and "<path>: can't be read: not a regular file" for a
  // directory or a device. An empty file maps to empty bytes.
  explicit MappedFile(const std::filesystem::path& path, Reading reading = Reading::anywhere);
  // Takes `other`'s mapping; `other` is left with empty bytes.
  MappedFile(MappedFile&& other) noexcept;
  // Unmaps this file's bytes and takes `other`'s mapping; `other` is left
  // with empty bytes.
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Unmaps the bytes: spans of them taken before are left dangling.
  ~MappedFile();

  // The file's bytes as they were mapped (a file that shrinks meanwhile
  // ends the process with SIGBUS on POSIX where its lost bytes are read:
  // the caller says so, see mkpatch; Windows refuses to shrink a mapped
  // file).
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Lets go of the pages of this mapping that this process holds; their
  // bytes read the same afterwards.
  void release_pages() const;

 private:
  void unmap();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Reading reading_ = Reading::anywhere;
  friend class ResidentPagesLimit;
};

// Lets go of live MappedFiles' pages whenever the file pages this process
// holds pass `limit` bytes, checked every few milliseconds on a thread of
// its own while the object lives: first those read in passes, and those read
// anywhere too when that leaves more than three quarters of the limit (a
// diff's old file is read at random places, each a fault once let go of).
// Only one lives at a time: constructing a second while one lives throws
// std::logic_error (each would measure against a base of its own, and both
// would let go of the same mappings).
class ResidentPagesLimit {
 public:
  // Starts watching. Throws std::logic_error while another limit lives, and
  // std::system_error when the watcher's thread can't start.
  explicit ResidentPagesLimit(std::uint64_t limit);
  ResidentPagesLimit(const ResidentPagesLimit&) = delete;
  ResidentPagesLimit& operator=(const ResidentPagesLimit&) = delete;
  // Stops the watcher and frees the place for another limit.
  ~ResidentPagesLimit();

 private:
  // The one place for a live limit, held from before the watcher starts to
  // after it ends (a member, so that a watcher that fails to start frees it).
  struct Slot {
    // Throws std::logic_error when another limit holds it.
    Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
  };
  void watch();
  Slot slot_;
  std::uint64_t base_;  // the file pages held before the limit began
  std::uint64_t limit_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// File pages this process holds now, in bytes (0 where the system doesn't
// tell): on Linux the resident pages of mapped files (its code and
// libraries too); on Windows an estimate of its working set's shareable
// part (mapped_file_win32.cpp says how it is made).
std::uint64_t resident_file_bytes();

}  // namespace velmora::composer
