/*
 * Finds the patch stream in a file and hands out its commands, operands, literals and differences,
 * in a plain form or a compact one of separately coded sections. openpatch() decides the form and
 * points codes_, operands_, literals_ and differences_ at their sources; the read calls go through
 * these pointers and closepatch() clears them. A compact section's bytes come from a SectionReader
 * or a DecodeAhead and pass through CompactSection, which counts and checksums them.
 * check_sections_read() compares those totals once the stream has been read, and has to run before
 * closepatch(). Faults end the run through Console::fatal, so the code after such a call relies on
 * it not returning.
 */
#include "applier/patch_reader.h"

#include <algorithm>
#include <array>
#include <string>

#include "applier/decode_ahead.h"
#include "applier/input_bytes.h"
#include "applier/messages.h"
#include "common/crc32.h"
#include "stream/format/compact_format.h"
#include "stream/format/compact_layout.h"
#include "stream/format/program_layout.h"
#include "stream/format/stream_format.h"

namespace velmora::applier {
namespace {

// A compact section's coded bytes come through a smaller buffer: there are
// four of them.
constexpr std::size_t kCodedBuffer = 16 * 1024;

}  // namespace

// Nothing is read yet: `position_` is the file offset of the buffer's first byte, and the first
// read comes with the first refill().
SectionReader::SectionReader(std::shared_ptr<InputFile> file, std::uint64_t position, std::size_t buffer_size)
    : file_(std::move(file)), position_(position), buffer_(buffer_size) {}

// Call it only when the buffer is used up, as unread bytes in it are dropped. With 50 bytes
// buffered from offset 100, the next read is at 150. After a failed read `filled_` is 0, so
// another call tries the same offset again.
bool SectionReader::refill() {
  position_ += filled_;
  cursor_ = 0;
  filled_ = 0;
  const std::int64_t got = file_->read_at(position_, buffer_.data(), buffer_.size());
  // The end of the file and a failed read look the same to the caller.
  if (got <= 0) return false;
  filled_ = static_cast<std::size_t>(got);
  return true;
}

std::optional<std::uint8_t> SectionReader::next() {
  if (cursor_ == filled_ && !refill()) return std::nullopt;
  return buffer_[cursor_++];
}

// The span points into the buffer and lasts until the next refill; reading it does not advance,
// take() does.
std::span<const std::uint8_t> SectionReader::available() {
  if (cursor_ == filled_ && !refill()) return {};
  return std::span<const std::uint8_t>(buffer_.data() + cursor_, filled_ - cursor_);
}

// ---- Compact sections ----------------------------------------------------------

CompactSection::CompactSection(Platform& platform, std::shared_ptr<InputFile> file, std::uint64_t coded_at,
                               const stream::SectionHeader& header, stream::Section section, Console& console)
    : coded_(std::make_unique<SectionReader>(std::move(file), coded_at, kCodedBuffer)), header_(header),
      section_(section), console_(console), plain_left_(header.plain_size), coded_left_(header.coded_size) {
  // The coded reader moves into the decoder, so from here `coded_` is empty and `decoder_` tells
  // the other methods which of the two to use. Without a decoder the coded bytes are the plain
  // ones.
  if (header.method == stream::Method::lzma)
    decoder_ = std::make_unique<DecodeAhead>(platform, std::move(coded_), header);
}

CompactSection::~CompactSection() = default;

void CompactSection::damaged(stream::SectionDamage damage) {
  console_.fatal(kSectionDamagedMessage, {stream::section_name(section_), stream::section_damage_text(damage)});
}

// Bytes decoded before a fault are still handed out; the reason for the stop is asked for only
// when none are left.
std::span<const std::uint8_t> CompactSection::decoded() {
  const std::span<const std::uint8_t> bytes = decoder_->available();
  if (!bytes.empty()) return bytes;
  switch (decoder_->stop()) {
    case DecodeStop::damaged: damaged(stream::SectionDamage::fails_to_decode);
    case DecodeStop::read_failed: console_.fatal(kPatchReadErrorMessage);
    default: damaged(stream::SectionDamage::ends_early);
  }
}

// `held_` is the piece last got from the source, less what release() gave back, and `pending_` its
// unread rest. A piece is cut to the plain size the header promises: of 500 bytes with 300 left,
// 300 are handed out.
std::span<const std::uint8_t> CompactSection::available() {
  if (plain_left_ == 0) damaged(stream::SectionDamage::read_past_end);
  if (pending_.empty()) {
    // The source moves on only by what is given back to it, so without this it would offer the
    // bytes already read again.
    release();
    const auto bytes = decoder_ ? decoded() : coded_->available();
    if (bytes.empty()) console_.fatal(kPatchReadErrorMessage);
    held_ = pending_ = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), plain_left_)));
  }
  return pending_;
}

void CompactSection::take(std::size_t count) {
  // This must come before available(), which takes any call on a fully read section for damage.
  // `count` may not exceed the piece available() gives.
  if (count == 0) return;
  available();
  pending_ = pending_.subspan(count);
  plain_left_ -= count;
}

// Checksums the bytes taken since the last call in one go and gives them back to the source. If 30
// of 100 held bytes were taken, `pending_` starts 30 further on: those 30 are added to the
// checksum and 70 stay held. The checksum comes first, while the source still keeps the bytes in
// place.
void CompactSection::release() {
  const auto count = static_cast<std::size_t>(pending_.data() - held_.data());
  held_ = pending_;
  if (count == 0) return;
  crc_ = crc32_update(crc_, held_.data() - count, count);
  if (decoder_) {
    decoder_->take(count);
  } else {
    coded_->take(count);
    coded_left_ -= count;
  }
}

std::optional<std::uint8_t> CompactSection::next() {
  // available() ends the run rather than give an empty piece, so there is a first byte.
  const std::uint8_t byte = available()[0];
  take(1);
  return byte;
}

void CompactSection::check_read_exactly() {
  // The last bytes taken may not be in the checksum or the coded count yet. The checksum is
  // compared last, as it means something only for a section read whole.
  release();
  if (plain_left_ != 0) damaged(stream::SectionDamage::unread_bytes);
  if ((decoder_ ? decoder_->coded_left() : coded_left_) != 0) damaged(stream::SectionDamage::coded_left_over);
  if (crc_ != header_.crc) damaged(stream::SectionDamage::fails_checksum);
}

std::span<const std::uint8_t> ZeroRunSource::available() {
  const std::span<const std::uint8_t> piece = runs_.available();
  // Tested before the empty piece, so that a bad run is reported as damage and not as a failed
  // read.
  if (runs_.malformed()) coded_.damaged(stream::SectionDamage::malformed_zero_run);
  if (piece.empty()) console_.fatal(kPatchReadErrorMessage);
  return piece;
}

std::optional<std::uint8_t> ZeroRunSource::next() {
  const std::uint8_t byte = available()[0];
  take(1);
  return byte;
}

void ZeroRunSource::check_read_exactly() {
  // Zeros of a run still owed have already left the coded section, so its own check would not
  // notice them.
  if (runs_.zeros_left() != 0)
    coded_.damaged(stream::SectionDamage::unread_bytes);
  coded_.check_read_exactly();
}

// ---- The patch file ------------------------------------------------------------

void PatchFile::openpatch(const std::string& path) {
  if (data_) console_.fatal(kPatchStillOpenMessage);
  std::shared_ptr<InputFile> data_file = platform_.open_for_reading(path);
  auto command_file = platform_.open_for_reading(path);
  if (!data_file || !command_file) console_.fatal(kCantOpenMessage, {path});

  // The stream must start where the image ends: a trailer that says
  // otherwise belongs to a program cut short or damaged at its end. (The
  // image's own build of the layout reads only its own system's kind.)
  InputBytes program(*data_file);
  const stream::StreamPlace place = stream::locate_stream(program, stream::ImageKinds::both);
  if (place.fault != stream::LayoutFault::none)
    console_.fatal(stream::is_damage(place.fault) ? kPatchDamagedMessage : "%s", {stream::fault_text(place.fault)});
  command_length_ = place.trailer.command_length;
  const std::uint64_t data_at = place.data_at;
  const std::uint64_t data_length = place.data_length;
  data_ = std::make_unique<SectionReader>(data_file, data_at);
  commands_ = std::make_unique<SectionReader>(std::move(command_file), place.commands_at);
  // In the plain form operands and literals share one reader, and only the order of the reads
  // tells them apart. There are no differences: the null pointer makes a read of them stop in
  // guarded().
  codes_ = commands_.get();
  operands_ = literals_ = data_.get();
  differences_ = nullptr;
  compact_ = false;
  // One command is always read ahead. In the compact form this one is the mark, and the second
  // readcommand() below replaces it with the first real command, from the codes section.
  readcommand();
  // A written stream never has a one-byte command section but {end}, nor
  // starts one with the mark.
  if ((command_length_ == 1 || place.long_form) && current_command_ == stream::kCompactMark) {
    // Nothing has been read from `data_` so far, so the layout is parsed from the start of the
    // data.
    open_compact(data_file, data_at, data_length);
    readcommand();
  }
}

void PatchFile::open_compact(const std::shared_ptr<InputFile>& file, std::uint64_t data_at,
                             std::uint64_t data_length) {
  const stream::CompactLayout layout = stream::parse_compact_layout(
      [this]() -> std::optional<std::uint8_t> { return guarded_read(data_.get()); }, data_length);
  if (layout.fault != stream::CompactFault::none) {
    const stream::FaultFormat f = stream::compact_fault_format(layout);
    // This fault's format takes a number, the others take two texts.
    if (layout.fault == stream::CompactFault::unknown_version) console_.fatal(f.format, {f.number});
    console_.fatal(f.format, {f.text, f.detail});
  }
  for (stream::Section s : stream::kSections) {
    // Coded offsets count from the start of the data. Each section has a reader of its own on the
    // shared file, so sections can be read in any interleaving.
    sections_[static_cast<std::size_t>(s)] =
        std::make_unique<CompactSection>(platform_, file, data_at + layout[s].coded_offset, layout[s].header, s, console_);
  }
  const auto section = [this](stream::Section s) { return sections_[static_cast<std::size_t>(s)].get(); };
  codes_ = section(stream::Section::codes);
  operands_ = section(stream::Section::operands);
  literals_ = section(stream::Section::literals);
  differences_runs_ = std::make_unique<ZeroRunSource>(*section(stream::Section::differences), console_);
  differences_ = differences_runs_.get();
  compact_ = true;
  version_ = layout.version;
}

void PatchFile::closepatch() {
  if (!data_) console_.fatal(kPatchNotOpenMessage);
  // Cleared first, so that a read after closing stops in guarded() instead of reaching a freed
  // source.
  codes_ = operands_ = literals_ = differences_ = nullptr;
  // It refers to the differences section, so it goes before the sections do.
  differences_runs_.reset();
  for (auto& s : sections_) s.reset();
  data_.reset();
  commands_.reset();
}

void PatchFile::check_sections_read() {
  if (!compact_) return;
  for (const stream::Section s : stream::kSections) {
    if (s == stream::Section::differences) {
      // Asked through the zero-run source, which checks its section in turn.
      differences_runs_->check_read_exactly();
    } else {
      sections_[static_cast<std::size_t>(s)]->check_read_exactly();
    }
  }
}

ByteSource& PatchFile::guarded(ByteSource* source) {
  if (!source) console_.fatal(kPatchUnopenedReadMessage);
  return *source;
}

std::uint8_t PatchFile::guarded_read(ByteSource* source) {
  const auto byte = guarded(source).next();
  if (!byte) console_.fatal(kPatchReadErrorMessage);
  return *byte;
}

void PatchFile::readcommand() { current_command_ = guarded_read(codes_); }

std::uint8_t PatchFile::readbyte() { return guarded_read(operands_); }

std::uint16_t PatchFile::readword() {
  // A braced list is evaluated from left to right, so the first byte read is the high one: 0x12,
  // 0x34 gives 0x1234.
  const std::array<std::uint8_t, 2> bytes{readbyte(), readbyte()};
  return stream::read_be16(bytes);
}

std::uint32_t PatchFile::readlong() {
  std::array<std::uint8_t, 4> bytes;
  // Unlike readword(), the low byte comes first: 0x78, 0x56, 0x34, 0x12 gives 0x12345678.
  for (std::uint8_t& b : bytes) b = readbyte();
  return stream::read_le32(bytes);
}

std::uint64_t PatchFile::readnumber() {
  if (!second_revision()) return readlong();
  return readvarint();
}

std::uint64_t PatchFile::readvarint() {
  // A varint of at most stream::kMaxVarint64Size bytes, read in a loop of
  // its own: through read_varint_of it takes more room in the image.
  std::uint64_t value = 0;
  // Each byte brings seven bits, lowest first, and a clear high bit ends the number: 0xAC, 0x02
  // gives 44 + (2 << 7) = 300. A number that hasn't ended within the permitted bytes is malformed.
  for (unsigned shift = 0; shift < 7 * stream::kMaxVarint64Size; shift += 7) {
    const std::uint8_t b = readbyte();
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  console_.fatal(kMalformedOperandMessage);
}

std::string PatchFile::readtext() {
  std::string text;
  if (!second_revision()) {
    // The first revision's names end with a zero byte, which is read but not kept.
    for (std::uint8_t c = readbyte(); c != 0; c = readbyte()) text += static_cast<char>(c);
    return text;
  }
  std::uint64_t length = readnumber();
  // One comparison refuses both an empty and an overlong name, before any of its bytes are read; a
  // length of exactly kMaxLongName passes.
  if (length - 1 >= stream::kMaxLongName) console_.fatal(kMalformedOperandMessage);  // 0 wraps around
  while (length-- > 0) text += static_cast<char>(readbyte());
  return text;
}

// Passes on `count` bytes in the pieces the source has ready, without gathering them: for 10 bytes
// from pieces of 6 and 8, `sink` gets 6 and then 4, and the other 4 stay unread.
void PatchFile::read_run(ByteSource* source, std::uint64_t count, const Sink& sink) {
  ByteSource& reader = guarded(source);
  while (count > 0) {
    auto piece = reader.available();
    if (piece.empty()) console_.fatal(kPatchReadErrorMessage);
    if (piece.size() > count) piece = piece.first(static_cast<std::size_t>(count));
    // The sink must be done with the piece when it returns, as take() may let the source reuse
    // that memory.
    sink(piece);
    reader.take(piece.size());
    count -= piece.size();
  }
}

void PatchFile::readliterals(std::uint64_t count, const Sink& sink) { read_run(literals_, count, sink); }

// In the plain form this ends the run even for a count of 0, since the source is checked before
// the loop.
void PatchFile::readdifferences(std::uint64_t count, const Sink& sink) { read_run(differences_, count, sink); }

}  // namespace velmora::applier
