// Writes patch streams: every command with its operands in the stream's order
// and encodings, choosing the count form that fits and splitting long runs.
//
// Splitting: copies go in pieces of 65,535 bytes plus the remainder, inserts
// and replaces in pieces of 65,536 plus the remainder. Seeks are never split:
// distances of 65,536 or more take `skipfar`/`backfar`.
//
// The writer writes what it is told; it does not merge neighbouring commands
// and does not check limits (the composer does both). Tests use the raw
// emitters to write streams that a composer never would.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/stream_format.h"

namespace velmora {

class StreamWriter {
 public:
  // Control commands, operands in stream order.
  void print(std::string_view text);
  void opentarget(std::string_view name, std::uint32_t size);
  void closetarget(std::uint32_t size, std::uint32_t checksum);
  void opensource(std::string_view name);
  void closesource();
  void movefile(std::string_view from, std::string_view to);
  void findsource(std::string_view message, std::span<const std::string> names);
  void checkspace(std::uint32_t required);
  void checksource(std::string_view name, std::uint32_t old_size, std::uint32_t old_checksum,
                   std::uint32_t new_size, std::uint32_t new_checksum);
  void end();

  // Data commands. A count of 0 writes nothing.
  void insert(std::span<const std::uint8_t> bytes);
  void replace(std::span<const std::uint8_t> bytes);
  void copy(std::uint64_t count);
  // Moves the source position by `distance` (negative: back) in one command.
  // |distance| must be below 2^31.
  void seek(std::int64_t distance);

  // Raw emitters: exactly the bytes asked for.
  void raw_command(std::uint8_t code) { commands_.push_back(code); }
  void raw_command(stream::Command c) { raw_command(static_cast<std::uint8_t>(c)); }
  void raw_byte(std::uint8_t b) { data_.push_back(b); }
  void raw_bytes(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  void raw_word(std::uint16_t w);  // big-endian
  void raw_long(std::uint32_t v);  // little-endian
  void raw_string(std::string_view s);
  // One counted command of `group` with `count` (1..65,794) in its fitting form.
  void counted(stream::Edit group, std::uint32_t count);

  const std::vector<std::uint8_t>& data() const { return data_; }
  const std::vector<std::uint8_t>& commands() const { return commands_; }

  // Data section, command section and trailer, ready to append to an image.
  // Throws std::length_error when a section is too long for the trailer.
  std::vector<std::uint8_t> finish() const;

 private:
  void literal_run(stream::Edit group, std::span<const std::uint8_t> bytes, std::size_t piece);

  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> commands_;
};

}  // namespace velmora
