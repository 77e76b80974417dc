// Writes patch streams: every command with its operands in the stream's order
// and encodings, choosing the count form that fits and splitting long runs.
//
// Splitting: copies go in pieces of 65,535 bytes plus the remainder, inserts
// and replaces in pieces of 65,536 plus the remainder. Seeks are never split:
// distances of 65,536 or more take `skipfar`/`backfar`.
//
// Beside the written form's data and command sections the writer keeps the
// compact form's four plain sections (compact_format.h): the codes (the
// command section), the operands, the literal bytes and the difference
// bytes, so that either form can be finished from one run of calls.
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

#include "stream/format/stream_format.h"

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
  // Compact-only: an add run (target byte = next source byte + difference,
  // mod 256; the source advances), split in pieces like copies.
  void add(std::span<const std::uint8_t> differences);
  // Moves the source position by `distance` (negative: back) in one command.
  // |distance| must be below 2^31.
  void seek(std::int64_t distance);

  // Raw emitters: exactly the bytes asked for.
  void raw_command(std::uint8_t code) { commands_.push_back(code); }
  void raw_command(stream::Command c) { raw_command(static_cast<std::uint8_t>(c)); }
  // Operand bytes: the written form's data section and the compact form's
  // operands.
  void raw_byte(std::uint8_t b) {
    data_.push_back(b);
    operands_.push_back(b);
  }
  void raw_bytes(std::span<const std::uint8_t> bytes);
  // Literal bytes of an insert or replace: the written form's data section
  // and the compact form's literals.
  void raw_literals(std::span<const std::uint8_t> bytes);
  void raw_word(std::uint16_t w);  // big-endian
  void raw_long(std::uint32_t v);  // little-endian
  void raw_string(std::string_view s);
  // One counted command of `group` with `count` (1..65,794) in its fitting form.
  void counted(stream::Edit group, std::uint32_t count);

  const std::vector<std::uint8_t>& data() const { return data_; }
  const std::vector<std::uint8_t>& commands() const { return commands_; }
  // The compact form's plain sections (its codes are commands()).
  const std::vector<std::uint8_t>& operands() const { return operands_; }
  const std::vector<std::uint8_t>& literals() const { return literals_; }
  // The adds' difference bytes as written, and the differences section that
  // carries them (zero runs coded).
  const std::vector<std::uint8_t>& differences() const { return differences_; }
  std::vector<std::uint8_t> differences_section() const;

  // Whether the stream holds a command only the compact form carries.
  bool needs_compact() const { return has_add_; }

  // Data section, command section and trailer, ready to append to an image.
  // Throws std::length_error when a section is too long for the trailer,
  // std::logic_error when an add was written (the written form has none).
  std::vector<std::uint8_t> finish() const;

  // The compact form of the same commands, ready to append to an image
  // (layout in compact_format.h). Defined in the velmora_compact_encoder
  // library, which a caller links. Throws std::length_error when a section
  // is too long for its header or the trailer.
  std::vector<std::uint8_t> finish_compact() const;

 private:
  void literal_run(stream::Edit group, std::span<const std::uint8_t> bytes, std::size_t piece);

  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> commands_;
  // The compact form's sections beside them.
  std::vector<std::uint8_t> operands_;
  std::vector<std::uint8_t> literals_;
  std::vector<std::uint8_t> differences_;
  bool has_add_ = false;
};

}  // namespace velmora
