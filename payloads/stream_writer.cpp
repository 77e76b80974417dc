/*
 * Builds a patch stream from calls made in the order the commands are to run. Strings, numbers and
 * literal bytes gather in the data section, apart from the commands section, and finish() joins
 * the two and adds a trailer with their lengths. Edits of any length are cut into pieces that one
 * counted command can carry.
 */
#include "payloads/stream_writer.h"

#include <stdexcept>

namespace velmora {

using stream::Command;
using stream::Edit;

namespace {
// The longest run one command is given. counted() throws on a count above stream::kMaxLongCount,
// so neither piece may exceed that.
constexpr std::size_t kCopyPiece = 65'535;
constexpr std::size_t kLiteralPiece = 65'536;
constexpr std::uint32_t kFarSeek = 65'536;
}  // namespace

// High byte first, unlike raw_long: 0x1234 goes out as 12 34.
void StreamWriter::raw_word(std::uint16_t w) {
  data_.push_back(static_cast<std::uint8_t>(w >> 8));
  data_.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

// Low byte first: 0x12345678 goes out as 78 56 34 12.
void StreamWriter::raw_long(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// No length is written, only the closing zero, so `s` must not contain a zero byte itself.
void StreamWriter::raw_string(std::string_view s) {
  data_.insert(data_.end(), s.begin(), s.end());
  data_.push_back(0);
}

void StreamWriter::print(std::string_view text) {
  raw_command(Command::print);
  raw_string(text);
}

void StreamWriter::opentarget(std::string_view name, std::uint32_t size) {
  raw_command(Command::opentarget);
  raw_string(name);
  raw_long(size);
}

void StreamWriter::closetarget(std::uint32_t size, std::uint32_t checksum) {
  raw_command(Command::closetarget);
  raw_long(size);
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
  // The count has a single byte to go in. It is checked before anything is written, so a refused
  // call leaves the stream as it was.
  if (names.size() > 255) throw std::invalid_argument("findsource: more than 255 names");
  raw_command(Command::findsource);
  raw_string(message);
  raw_byte(static_cast<std::uint8_t>(names.size()));
  for (const auto& n : names) raw_string(n);
}

void StreamWriter::checkspace(std::uint32_t required) {
  raw_command(Command::checkspace);
  raw_long(required);
}

void StreamWriter::checksource(std::string_view name, std::uint32_t old_size, std::uint32_t old_checksum,
                               std::uint32_t new_size, std::uint32_t new_checksum) {
  raw_command(Command::checksource);
  raw_string(name);
  raw_long(old_size);
  raw_long(old_checksum);
  raw_long(new_size);
  raw_long(new_checksum);
}

void StreamWriter::end() { raw_command(Command::end); }

// Each group has four consecutive codes: for a count of 1, a count of 2, a count in one byte and a
// count in a word. The first two need no operand; the others store the count less the base of
// their form. Zero has no form and throws, so callers leave empty edits out.
void StreamWriter::counted(Edit group, std::uint32_t count) {
  const auto base = static_cast<std::uint8_t>(group);
  if (count == 0 || count > stream::kMaxLongCount) throw std::invalid_argument("count out of range");
  if (count == 1) {
    raw_command(base);
  } else if (count == 2) {
    raw_command(static_cast<std::uint8_t>(base + 1));
  } else if (count <= stream::kMaxShortCount) {
    raw_command(static_cast<std::uint8_t>(base + 2));
    raw_byte(static_cast<std::uint8_t>(count - stream::kShortCountBase));
  } else {
    raw_command(static_cast<std::uint8_t>(base + 3));
    raw_word(static_cast<std::uint16_t>(count - stream::kLongCountBase));
  }
}

// Writes one command per piece, each followed by its own literals: 67,280 bytes in pieces of
// 65,536 become 65,536 and 1,744. An empty span writes nothing.
void StreamWriter::literal_run(Edit group, std::span<const std::uint8_t> bytes, std::size_t piece) {
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
    counted(group, static_cast<std::uint32_t>(n));
    raw_bytes(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

void StreamWriter::insert(std::span<const std::uint8_t> bytes) { literal_run(Edit::insert, bytes, kLiteralPiece); }

void StreamWriter::replace(std::span<const std::uint8_t> bytes) { literal_run(Edit::replace, bytes, kLiteralPiece); }

// 100,000 becomes copies of 65,535 and 34,465. The cast to 32 bits loses nothing because `n` is
// already cut to a piece.
void StreamWriter::copy(std::uint64_t count) {
  while (count > 0) {
    const std::uint64_t n = count < kCopyPiece ? count : kCopyPiece;
    counted(Edit::copy, static_cast<std::uint32_t>(n));
    count -= n;
  }
}

void StreamWriter::seek(std::int64_t distance) {
  if (distance == 0) return;
  const bool forward = distance > 0;
  const std::uint64_t magnitude = forward ? static_cast<std::uint64_t>(distance) : static_cast<std::uint64_t>(-distance);
  if (magnitude >= 0x8000'0000u) throw std::invalid_argument("seek distance of 2^31 or more");
  // The direction is in the command code, so the operand is the bare magnitude: 65,535 is still a
  // counted seek, while 65,536 takes the far form with a 32-bit operand.
  if (magnitude >= kFarSeek) {
    raw_command(forward ? Command::skipfar : Command::backfar);
    raw_long(static_cast<std::uint32_t>(magnitude));
  } else {
    counted(forward ? Edit::skip : Edit::back, static_cast<std::uint32_t>(magnitude));
  }
}

// Eight bytes, low byte first, with the command length leading although the commands follow the
// data in the stream: 5 and 300 give 05 00 00 00 2C 01 00 00.
std::vector<std::uint8_t> stream_trailer(std::uint32_t command_length, std::uint32_t data_length) {
  std::vector<std::uint8_t> t;
  for (std::uint32_t v : {command_length, data_length})
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return t;
}

// Works on copies and leaves both sections untouched, so calling it again gives the same stream.
std::vector<std::uint8_t> StreamWriter::finish() const {
  // The trailer holds each section's length in 32 bits.
  if (data_.size() > UINT32_MAX || commands_.size() > UINT32_MAX)
    throw std::length_error("a stream section of 4 GiB or more");
  std::vector<std::uint8_t> out(data_);
  out.insert(out.end(), commands_.begin(), commands_.end());
  const auto trailer = stream_trailer(static_cast<std::uint32_t>(commands_.size()), static_cast<std::uint32_t>(data_.size()));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace velmora
