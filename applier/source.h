// The source: the old file being read. Its position is a cursor that copies
// advance and that seeks move relative to where it stands, anywhere in the
// old file, through a few blocks of fixed size read at aligned offsets: a
// diff's copies hop back and forth within a neighbourhood, and each hop
// back into a block still held costs no read.
//
// Positions may leave the file: a seek before its start or past its end is
// not an error, and each byte read at a position outside the file is 0xFF
// (what a byte copy of the end-of-file marker writes). A stream's checks rule
// such reads out, and the finished target's checksum rejects their result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "applier/platform/platform.h"
#include "applier/target.h"
#include "stream/code/address_map.h"
#include "stream/code/code_predictor.h"
#include "stream/code/program_view.h"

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

  // Reads the file as a program (stream/code/program_view.h) and keeps
  // `map` for the adds that predict their bytes. False when the file is no
  // program the view knows.
  bool map_code(std::vector<stream::code::Shift> map);
  // Whether map_code has given the source a map.
  bool code_mapped() const { return view_.has_value(); }
  // Starts an add of `count` bytes whose source bytes are predicted
  // (stream/code/code_predictor.h). Precondition: code_mapped(). Outside
  // the file (a position before its start) the bytes are not predicted.
  void begin_code(std::uint64_t count);
  // As add_to, the next of the started add's bytes predicted first.
  void add_code_to(Target& target, std::span<const std::uint8_t> differences);

 private:
  // The source bytes from `position` on, at most `count` (> 0) of them:
  // the buffer's, or 0xFF bytes outside the file or after a failed read.
  std::span<const std::uint8_t> bytes_at(std::int64_t position, std::uint64_t count);
  std::span<const std::uint8_t> bytes_at_position(std::uint64_t count) { return bytes_at(position_, count); }
  // Predicts the next piece of the started add into predicted_.
  void predict_piece();

  std::unique_ptr<InputFile> file_;
  std::uint64_t size_;
  std::int64_t position_ = 0;
  struct Block {
    std::int64_t at = -1;    // file offset of the block's first byte; -1: none read
    std::size_t size = 0;    // bytes read (fewer at the file's end; 0 after a failed read)
    std::uint64_t used = 0;  // when it was last read from
  };
  // The block holding `position` (within the file) with, where it can, the
  // `count` bytes from there: a block held, read to its end when they lie
  // beyond what it has read, or the least recently used one begun anew.
  // A failed read leaves the position outside the block's bytes.
  Block& block_at(std::int64_t position, std::uint64_t count);
  std::uint8_t* block_bytes(const Block& block) {
    return buffer_.data() + static_cast<std::size_t>(&block - blocks_.data()) * (buffer_.size() / blocks_.size());
  }

  std::vector<std::uint8_t> buffer_;  // the blocks' bytes, one block after another
  std::array<Block, 8> blocks_;
  std::uint64_t uses_ = 0;
  std::size_t last_ = 0;  // the block read from last
  // A program-aware add: the view, the map, the add's predictor, and the
  // piece it predicted last that the differences have not reached yet.
  std::optional<stream::code::ProgramView> view_;
  stream::code::AddressMap map_;
  std::optional<stream::code::CodePredictor> predictor_;
  std::vector<std::uint8_t> old_piece_, predicted_;
  std::size_t predicted_at_ = 0, predicted_end_ = 0;
  std::uint64_t code_end_ = 0;
};

}  // namespace velmora::applier
