// The target: the new file being written, strictly from front to back,
// through a buffer of fixed size. It keeps to the size its `opentarget`
// declared, reports every failed write where it happens, and knows the size
// and checksum of exactly the bytes it wrote. On a console, a file of
// kProgressFrom bytes or more shows its percentage written as it grows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "applier/console.h"
#include "applier/platform/platform.h"
#include "common/file_identity.h"

namespace velmora::applier {

// The smallest file whose progress is shown: smaller ones take a moment.
inline constexpr std::uint64_t kProgressFrom = 8u << 20;

// Ends the run: the target `name` would grow past `declared_size`.
[[noreturn]] void report_oversize(Console& console, const std::string& name, std::uint64_t declared_size);

class Target {
 public:
  // `name` is the stream's name for the file; `declared_size` the most it
  // may receive.
  Target(std::unique_ptr<OutputFile> file, std::string name, std::uint64_t declared_size, Console& console);
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Append bytes; past the declared size, or on a failed write, the run
  // ends with a message naming the file.
  void write(std::span<const std::uint8_t> bytes);

  // Writes out the buffer, puts the file on the disk and closes it. Returns
  // the size and checksum of everything written.
  FileIdentity close();
  const std::string& name() const { return name_; }

 private:
  // Takes `count` more bytes, within the declared size, and shows the
  // percentage they reach.
  void reserve(std::uint64_t count);
  void flush();
  [[noreturn]] void fail(const IoError& error);

  std::unique_ptr<OutputFile> file_;
  std::string name_;
  std::uint64_t declared_size_;
  Console& console_;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;  // bytes taken, buffered ones included
  // On a console, a large file's percentage goes up one step at a time:
  // the bytes of one percent, and where the next percentage is shown.
  std::uint64_t percent_bytes_ = 0;
  std::uint64_t next_percent_at_ = UINT64_MAX;
  std::uint32_t checksum_ = 0;  // of the bytes flushed
};

}  // namespace velmora::applier
