// The source: the old file being read. Its position is a cursor that copies
// advance and that seeks move relative to where it stands, anywhere in the
// old file, through a read buffer of fixed size.
//
// Positions may leave the file: a seek before its start or past its end is
// not an error, and each byte read at a position outside the file is 0xFF
// (what a byte copy of the end-of-file marker writes). A stream's checks rule
// such reads out, and the finished target's checksum rejects their result.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "applier/platform/platform.h"
#include "applier/target.h"

namespace velmora::applier {

class Source {
 public:
  explicit Source(std::unique_ptr<InputFile> file);

  // Copies the next `count` bytes to the target and advances past them.
  void copy_to(Target& target, std::uint64_t count);
  // Writes to the target each next source byte plus its byte of
  // `differences`, mod 256, and advances past them.
  void add_to(Target& target, std::span<const std::uint8_t> differences);
  // Moves the position by `distance` bytes (negative: back).
  void move(std::int64_t distance) { position_ += distance; }

 private:
  // The source bytes from the position on, at most `count` (> 0) of them:
  // the buffer's, or 0xFF bytes outside the file or after a failed read.
  std::span<const std::uint8_t> bytes_at_position(std::uint64_t count);

  std::unique_ptr<InputFile> file_;
  std::uint64_t size_;
  std::int64_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::int64_t buffered_at_ = 0;  // file offset of buffer_[0]
  std::size_t buffered_ = 0;
};

}  // namespace velmora::applier
