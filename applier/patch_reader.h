// Access to the patch stream behind the applier's own program image: the
// patch file is opened twice, one buffered reader walking the data section
// (operands) and one the command section (codes), both positioned from the
// 8-byte trailer at the end of the file. Every byte of either section comes
// through one guarded read that ends the run on an unopened reader
// ("read from unopened patch file") or at the file's end or a failed read
// ("read error on patch file"). The section lengths only position the
// readers: a reader that runs past its section reads on into what follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "applier/console.h"
#include "applier/platform.h"

namespace velmora::applier {

// One buffered reader over the patch file with its own position.
class SectionReader {
 public:
  SectionReader(std::unique_ptr<InputFile> file, std::uint64_t position);
  // Moves the reader to `position`, dropping what it buffered.
  void seek(std::uint64_t position);
  // The next byte, or nothing at the end of the file or on a failed read.
  std::optional<std::uint8_t> next();
  // The bytes buffered from the current position on, refilling first when
  // none are; empty at the end of the file or on a failed read. take(n)
  // consumes n of them.
  std::span<const std::uint8_t> available();
  void take(std::size_t count) { cursor_ += count; }

 private:
  bool refill();

  std::unique_ptr<InputFile> file_;
  std::uint64_t position_;  // file offset of buffer_[0]
  std::vector<std::uint8_t> buffer_;
  std::size_t cursor_ = 0;
  std::size_t filled_ = 0;
};

class PatchFile {
 public:
  PatchFile(Platform& platform, Console& console) : platform_(platform), console_(console) {}

  // Opens the patch file at `path` twice, positions both readers from the
  // trailer and reads the first command code.
  void openpatch(const std::string& path);
  // Closes both readers.
  void closepatch();

  // The command section's length as the trailer gives it (0: no stream).
  std::uint32_t command_length() const { return command_length_; }

  // Reads the next code of the command section into current_command().
  void readcommand();
  std::uint8_t current_command() const { return current_command_; }

  std::uint8_t readbyte();
  std::uint16_t readword();  // high-order byte first
  std::uint32_t readlong();  // lowest-order byte first
  // A NUL-terminated text of the data section, without its NUL.
  std::string readstring();
  // Passes the next `count` bytes of the data section to `sink` in pieces,
  // each through the guarded read's checks.
  void readbytes(std::uint64_t count, const std::function<void(std::span<const std::uint8_t>)>& sink);

 private:
  SectionReader& guarded(std::unique_ptr<SectionReader>& reader);
  std::uint8_t guarded_read(std::unique_ptr<SectionReader>& reader);

  Platform& platform_;
  Console& console_;
  std::unique_ptr<SectionReader> data_;
  std::unique_ptr<SectionReader> commands_;
  std::uint8_t current_command_ = 0;
  std::uint32_t command_length_ = 0;
};

}  // namespace velmora::applier
