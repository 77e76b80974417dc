/*
 * Turns command calls into codes in commands_ and operand bytes in operands_, with literal and
 * difference bytes in sections of their own. In revision 1 the operands and literals also go, in
 * call order, into data_, which finish() joins with the codes and a trailer; in revision 2 data_
 * stays empty. Calls must come in stream order, since nothing here checks that a file is open or
 * that end was written. After add, codemap or addcode has written a command, has_add_ stays set
 * and finish() refuses.
 */
#include "stream/writer/stream_writer.h"

#include <stdexcept>

#include "stream/format/compact_format.h"

namespace velmora::stream {

void StreamWriter::raw_bytes(std::span<const std::uint8_t> bytes) {
  if (!second()) data_.insert(data_.end(), bytes.begin(), bytes.end());
  operands_.insert(operands_.end(), bytes.begin(), bytes.end());
}

// Differs from raw_bytes only in the compact section it fills. In revision 1 both also append to
// data_, which keeps a run's literals right behind its count there.
void StreamWriter::raw_literals(std::span<const std::uint8_t> bytes) {
  if (!second()) data_.insert(data_.end(), bytes.begin(), bytes.end());
  literals_.insert(literals_.end(), bytes.begin(), bytes.end());
}

void StreamWriter::raw_word(std::uint16_t w) {
  raw_byte(static_cast<std::uint8_t>(w >> 8));
  raw_byte(static_cast<std::uint8_t>(w & 0xFF));
}

void StreamWriter::raw_long(std::uint32_t v) { raw_bytes(stream::le32_bytes(v)); }

void StreamWriter::raw_string(std::string_view s) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  if (second()) {
    // The length goes straight into operands_, which is enough because revision 2 keeps no data_.
    stream::put_varint64(s.size(), operands_);
    raw_bytes(bytes);
    return;
  }
  raw_bytes(bytes);
  raw_byte(0);
}

// The same value takes a different width in each encoding: 300 is the four bytes 2C 01 00 00 in
// revision 1 and the varint AC 02 in revision 2. Values that don't fit throw and are never
// truncated.
void StreamWriter::raw_number(std::uint64_t v) {
  if (second()) {
    if (v > stream::kMaxNumber64) throw std::invalid_argument("a number of 2^63 or more");
    return stream::put_varint64(v, operands_);
  }
  if (v > UINT32_MAX) throw std::invalid_argument("a number of 2^32 or more in revision 1");
  raw_long(static_cast<std::uint32_t>(v));
}

void StreamWriter::print(std::string_view text) {
  raw_command(Command::print);
  raw_string(text);
}

void StreamWriter::opentarget(std::string_view name, std::uint64_t size) {
  raw_command(Command::opentarget);
  raw_string(name);
  raw_number(size);
}

// Only the size changes width with the encoding; the checksum is four little-endian bytes in both.
void StreamWriter::closetarget(std::uint64_t size, std::uint32_t checksum) {
  raw_command(Command::closetarget);
  raw_number(size);
  raw_long(checksum);
}

void StreamWriter::opensource(std::string_view name) {
  raw_command(Command::opensource);
  raw_string(name);
}

void StreamWriter::closesource() { raw_command(Command::closesource); }

void StreamWriter::movefile(std::string_view from, std::string_view to) {
  raw_command(Command::movefile);
  raw_string(from);
  raw_string(to);
}

void StreamWriter::findsource(std::string_view message, std::span<const std::string> names) {
  // The number of names is written as one byte. Checking it before the code goes out leaves the
  // writer unchanged when this throws.
  if (names.size() > 255) throw std::invalid_argument("findsource: more than 255 names");
  raw_command(Command::findsource);
  raw_string(message);
  raw_byte(static_cast<std::uint8_t>(names.size()));
  for (const auto& n : names) raw_string(n);
}

void StreamWriter::checkspace(std::uint64_t required) {
  raw_command(Command::checkspace);
  raw_number(required);
}

void StreamWriter::checksource(std::string_view name, std::uint64_t old_size, std::uint32_t old_checksum,
                               std::uint64_t new_size, std::uint32_t new_checksum) {
  raw_command(Command::checksource);
  raw_string(name);
  raw_number(old_size);
  raw_long(old_checksum);
  raw_number(new_size);
  raw_long(new_checksum);
}

void StreamWriter::removefile(std::string_view name) {
  // Thrown before anything is written, so a revision 1 writer never holds a code that belongs to
  // revision 2.
  if (!second()) throw std::logic_error("removefile is a command of the compact form's revision 2");
  raw_command(stream::kRemoveFile);
  raw_string(name);
}

void StreamWriter::setmode(std::uint8_t bits) {
  if (!second()) throw std::logic_error("setmode is a command of the compact form's revision 2");
  raw_command(stream::kSetMode);
  raw_byte(bits);
}

// Coded afresh from the raw bytes on each call. differences_ itself stays uncoded, so append can
// join two writers by plain concatenation.
std::vector<std::uint8_t> StreamWriter::differences_section() const {
  std::vector<std::uint8_t> section;
  stream::put_zero_runs(differences_, section);
  return section;
}

void StreamWriter::end() { raw_command(Command::end); }

// In revision 1 write_count emits the operand bytes and returns the form, which then selects the
// code: a count of 258 gives the single byte 0xFF (258 - 3), while 259 gives two zero bytes (259 -
// 259). Revision 2 uses the long form's code even for small counts, with the count as a varint. A
// count of 0 has no form and throws, so callers filter it out first.
void StreamWriter::counted(Edit group, std::uint64_t count) {
  if (second()) {
    if (count == 0) throw std::invalid_argument("count out of range");
    raw_number(count);
    return raw_command(stream::counted_code(group, stream::CountForm::long_count));
  }
  if (count == 0 || count > stream::kMaxLongCount) throw std::invalid_argument("count out of range");
  raw_command(stream::counted_code(
      group, stream::write_count(static_cast<std::uint32_t>(count), [this](std::uint8_t b) { raw_byte(b); })));
}

// Each piece writes its count before its literals, because in revision 1 both land in data_ and a
// reader needs the count first. An empty run skips both branches and writes nothing.
void StreamWriter::literal_run(Edit group, std::span<const std::uint8_t> bytes, std::size_t piece) {
  if (second() && !bytes.empty()) {  // one command for the whole run
    counted(group, bytes.size());
    return raw_literals(bytes);
  }
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
    counted(group, static_cast<std::uint32_t>(n));
    raw_literals(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

// Only the count goes through raw_byte; the difference bytes are kept in differences_ and never
// reach data_. That is why a stream with an add can't be finished in the written form.
void StreamWriter::add(std::span<const std::uint8_t> differences) {
  if (second() && !differences.empty()) {
    raw_number(differences.size());
    raw_command(static_cast<std::uint8_t>(stream::kAddGroup + static_cast<std::uint8_t>(stream::CountForm::long_count)));
    differences_.insert(differences_.end(), differences.begin(), differences.end());
    has_add_ = true;
    return;
  }
  while (!differences.empty()) {
    const std::size_t n = differences.size() < stream::kCopyPiece ? differences.size() : stream::kCopyPiece;
    const auto count = static_cast<std::uint32_t>(n);
    stream::write_count(count, [this](std::uint8_t b) { raw_byte(b); });
    // write_count's returned form is dropped here, as add_code derives the code from the same
    // count.
    raw_command(stream::add_code(count));
    differences_.insert(differences_.end(), differences.begin(), differences.begin() + static_cast<std::ptrdiff_t>(n));
    differences = differences.subspan(n);
    has_add_ = true;
  }
}

void StreamWriter::append(const StreamWriter& other) {
  // The operand bytes are joined as they stand, so bytes from the other encoding would be misread
  // after the join.
  if (other.encoding_ != encoding_) throw std::logic_error("a writing appended in another encoding");
  const auto join = [](std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  join(data_, other.data_);
  join(commands_, other.commands_);
  join(operands_, other.operands_);
  join(literals_, other.literals_);
  join(differences_, other.differences_);
  // The flag must carry over, or finish() would accept a stream holding appended adds.
  has_add_ = has_add_ || other.has_add_;
}

void StreamWriter::codemap(const stream::code::AddressMap& map) {
  std::vector<std::uint8_t> bytes;
  stream::code::put_address_map(map, bytes);
  raw_command(stream::kCodeMap);
  raw_bytes(bytes);
  // A map holds no differences, but its command too exists only in the compact form, so the flag
  // is set here as well.
  has_add_ = true;
}

void StreamWriter::addcode(std::span<const std::uint8_t> differences) {
  if (differences.empty()) return;
  std::vector<std::uint8_t> count;
  // The count is a varint in both encodings. It is built aside and sent as bytes because
  // raw_number would write a four-byte long in revision 1.
  stream::put_varint64(differences.size(), count);
  raw_command(stream::kAddCode);
  raw_bytes(count);
  differences_.insert(differences_.end(), differences.begin(), differences.end());
  has_add_ = true;
}

void StreamWriter::insert(std::span<const std::uint8_t> bytes) {
  literal_run(Edit::insert, bytes, stream::kLiteralPiece);
}

void StreamWriter::replace(std::span<const std::uint8_t> bytes) {
  literal_run(Edit::replace, bytes, stream::kLiteralPiece);
}

void StreamWriter::copy(std::uint64_t count) {
  // The test for 0 matters, since counted throws on it; a count of 0 falls through to the loop,
  // which then doesn't run.
  if (second() && count > 0) return counted(Edit::copy, count);
  while (count > 0) {
    const std::uint64_t n = count < stream::kCopyPiece ? count : stream::kCopyPiece;
    counted(Edit::copy, static_cast<std::uint32_t>(n));
    count -= n;
  }
}

void StreamWriter::seek(std::int64_t distance) {
  if (distance == 0) return;
  const bool forward = distance > 0;
  const std::uint64_t magnitude = forward ? static_cast<std::uint64_t>(distance) : static_cast<std::uint64_t>(-distance);
  if (second()) {  // any distance, in one far seek
    raw_command(forward ? Command::skipfar : Command::backfar);
    return raw_number(magnitude);
  }
  // Checked before any byte is written, so a refused distance leaves the sections as they were.
  if (magnitude > stream::kMaxSigned32) throw std::invalid_argument("seek distance of 2^31 or more");
  if (magnitude >= stream::kFarSeek) {
    raw_command(forward ? Command::skipfar : Command::backfar);
    raw_long(static_cast<std::uint32_t>(magnitude));
  } else {
    // Magnitudes 1 to 65,535 fit a counted form: 65,535 is stored as 65,276 (65,535 - 259) in two
    // bytes.
    counted(forward ? Edit::skip : Edit::back, static_cast<std::uint32_t>(magnitude));
  }
}

std::vector<std::uint8_t> StreamWriter::finish() const {
  // Revision 2 leaves data_ empty, so joining the sections here would lose the operands.
  if (second()) throw std::logic_error("a revision 2 stream is only compact: finish_compact");
  if (has_add_) throw std::logic_error("the written form has no add command: finish_compact");
  // The trailer holds each section's length in 32 bits.
  if (data_.size() > UINT32_MAX || commands_.size() > UINT32_MAX)
    throw std::length_error("a stream section of 4 GiB or more");
  std::vector<std::uint8_t> out(data_);
  out.insert(out.end(), commands_.begin(), commands_.end());
  // The trailer names the command length first, although the data section comes first in the
  // stream.
  const auto trailer = stream::trailer_bytes(
      {static_cast<std::uint32_t>(commands_.size()), static_cast<std::uint32_t>(data_.size())});
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace velmora::stream
