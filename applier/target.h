// The target: the new file being written, strictly from front to back,
// through a buffer of fixed size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "applier/platform.h"

namespace velmora::applier {

class Target {
 public:
  Target(std::unique_ptr<OutputFile> file, std::string name);
  // An unclosed target is written out and closed, as a program's end would.
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  void put(std::uint8_t byte) {
    if (filled_ == buffer_.size()) flush();
    buffer_[filled_++] = byte;
  }
  void write(std::span<const std::uint8_t> bytes);
  // Writes `count` copies of `byte`.
  void fill(std::uint8_t byte, std::uint64_t count);

  // Writes out the buffer, puts the file on the disk and closes it.
  void close();
  const std::string& name() const { return name_; }

 private:
  void flush();

  std::unique_ptr<OutputFile> file_;
  std::string name_;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
};

}  // namespace velmora::applier
