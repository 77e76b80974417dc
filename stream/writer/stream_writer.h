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
// A writer of the compact form's revision 2 (Encoding::compact2) keeps only
// the compact form's sections, in revision 2's encodings: numbers as 64-bit
// varints, names with their length in front, every run in one command, and
// the commands only revision 2 has (removefile, setmode).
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

#include "stream/code/address_map.h"
#include "stream/format/stream_format.h"

namespace velmora::stream {

class StreamWriter {
 public:
  // The operands' encodings: revision 1's, which the written form and the
  // compact form's revision 1 share (either can be finished), or the compact
  // form's revision 2 (finish_compact only).
  enum class Encoding { revision1, compact2 };
  explicit StreamWriter(Encoding encoding = Encoding::revision1) : encoding_(encoding) {}
  Encoding encoding() const { return encoding_; }

  // Control commands, operands in stream order. Sizes of revision 1 are
  // below 2^32 (std::invalid_argument otherwise).
  void print(std::string_view text);
  void opentarget(std::string_view name, std::uint64_t size);
  void closetarget(std::uint64_t size, std::uint32_t checksum);
  void opensource(std::string_view name);
  void closesource();
  void movefile(std::string_view from, std::string_view to);
  void findsource(std::string_view message, std::span<const std::string> names);
  void checkspace(std::uint64_t required);
  void checksource(std::string_view name, std::uint64_t old_size, std::uint32_t old_checksum,
                   std::uint64_t new_size, std::uint32_t new_checksum);
  // Revision 2 only (std::logic_error otherwise): the commit removes the
  // installation file `name`; the open target gets the mode `bits`
  // (stream::kModeExecutable).
  void removefile(std::string_view name);
  void setmode(std::uint8_t bits);
  void end();

  // Data commands. A count of 0 writes nothing.
  void insert(std::span<const std::uint8_t> bytes);
  void replace(std::span<const std::uint8_t> bytes);
  void copy(std::uint64_t count);
  // Compact-only: an add run (target byte = next source byte + difference,
  // mod 256; the source advances), split in pieces like copies.
  void add(std::span<const std::uint8_t> differences);
  // Compact-only, program-aware: the open source's address map, and an
  // add whose source bytes are predicted through it, in one command
  // (compact_format.h). A map holds 1..kMaxShifts shifts.
  void codemap(const stream::code::AddressMap& map);
  void addcode(std::span<const std::uint8_t> differences);
  // Moves the source position by `distance` (negative: back) in one command.
  // In revision 1 |distance| must be below 2^31.
  void seek(std::int64_t distance);

  // Appends everything `other` holds, as if its calls had been made here
  // (a writing tried aside and then kept). Throws std::logic_error when the
  // two encodings differ.
  void append(const StreamWriter& other);

  // Raw emitters: exactly the bytes asked for.
  void raw_command(std::uint8_t code) { commands_.push_back(code); }
  void raw_command(stream::Command c) { raw_command(static_cast<std::uint8_t>(c)); }
  // Operand bytes: the written form's data section and the compact form's
  // operands.
  void raw_byte(std::uint8_t b) {
    if (encoding_ == Encoding::revision1) data_.push_back(b);
    operands_.push_back(b);
  }
  void raw_bytes(std::span<const std::uint8_t> bytes);
  // Literal bytes of an insert or replace: the written form's data section
  // and the compact form's literals.
  void raw_literals(std::span<const std::uint8_t> bytes);
  void raw_word(std::uint16_t w);  // big-endian
  void raw_long(std::uint32_t v);  // little-endian
  // A string: NUL-terminated in revision 1, its length in front in revision 2.
  void raw_string(std::string_view s);
  // A size, count or distance: a long in revision 1, a varint in revision 2.
  void raw_number(std::uint64_t v);
  // One counted command of `group` with `count`: in revision 1 (1..65,794)
  // in its fitting form, in revision 2 (1..2^63-1) the long form.
  void counted(stream::Edit group, std::uint64_t count);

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
  bool second() const { return encoding_ == Encoding::compact2; }

  Encoding encoding_;
  std::vector<std::uint8_t> data_;  // revision 1 only
  std::vector<std::uint8_t> commands_;
  // The compact form's sections beside them.
  std::vector<std::uint8_t> operands_;
  std::vector<std::uint8_t> literals_;
  std::vector<std::uint8_t> differences_;
  bool has_add_ = false;
};

}  // namespace velmora::stream
