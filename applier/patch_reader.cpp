#include "applier/patch_reader.h"

#include <array>

#include "stream/stream_format.h"

namespace velmora::applier {
namespace {

constexpr std::size_t kReaderBuffer = 64 * 1024;

// A position that no read can reach: reading there fails like reading at the
// end of the file.
constexpr std::uint64_t kUnreachable = UINT64_MAX;

// The offset `distance` bytes before the end of a file of `size` bytes, or
// kUnreachable when that lies before the file's start.
std::uint64_t before_end(std::uint64_t size, std::uint64_t distance) {
  return distance <= size ? size - distance : kUnreachable;
}

}  // namespace

SectionReader::SectionReader(std::unique_ptr<InputFile> file, std::uint64_t position)
    : file_(std::move(file)), position_(position), buffer_(kReaderBuffer) {}

void SectionReader::seek(std::uint64_t position) {
  position_ = position;
  cursor_ = 0;
  filled_ = 0;
}

bool SectionReader::refill() {
  if (position_ == kUnreachable) return false;
  position_ += filled_;
  cursor_ = 0;
  filled_ = 0;
  const std::int64_t got = file_->read_at(position_, buffer_.data(), buffer_.size());
  if (got <= 0) return false;
  filled_ = static_cast<std::size_t>(got);
  return true;
}

std::optional<std::uint8_t> SectionReader::next() {
  if (cursor_ == filled_ && !refill()) return std::nullopt;
  return buffer_[cursor_++];
}

std::span<const std::uint8_t> SectionReader::available() {
  if (cursor_ == filled_ && !refill()) return {};
  return std::span<const std::uint8_t>(buffer_.data() + cursor_, filled_ - cursor_);
}

void PatchFile::openpatch(const std::string& path) {
  if (data_) console_.fatal("failed to close previous patchfile");
  auto data_file = platform_.open_for_reading(path);
  if (!data_file) console_.fatal("couldn't open %s", {path});
  auto command_file = platform_.open_for_reading(path);
  if (!command_file) console_.fatal("couldn't open %s", {path});

  const std::uint64_t size = data_file->size();
  data_ = std::make_unique<SectionReader>(std::move(data_file), before_end(size, stream::kTrailerSize));
  commands_ = std::make_unique<SectionReader>(std::move(command_file), kUnreachable);
  std::array<std::uint8_t, stream::kTrailerSize> trailer_bytes;
  for (std::uint8_t& b : trailer_bytes) b = readbyte();
  const stream::Trailer trailer = stream::read_trailer(trailer_bytes);
  command_length_ = trailer.command_length;
  const std::uint64_t command_length = trailer.command_length;
  const std::uint64_t data_length = trailer.data_length;

  // Lengths that place a section before the file's start can't be read.
  const std::uint64_t commands_at = before_end(size, command_length + stream::kTrailerSize);
  const std::uint64_t data_at = before_end(size, command_length + data_length + stream::kTrailerSize);
  if (commands_at == kUnreachable || data_at == kUnreachable) console_.fatal("read error on patch file");
  commands_->seek(commands_at);
  data_->seek(data_at);
  readcommand();
}

void PatchFile::closepatch() {
  if (!data_) console_.fatal("patch file not open");
  data_.reset();
  commands_.reset();
}

SectionReader& PatchFile::guarded(std::unique_ptr<SectionReader>& reader) {
  if (!reader) console_.fatal("read from unopened patch file");
  return *reader;
}

std::uint8_t PatchFile::guarded_read(std::unique_ptr<SectionReader>& reader) {
  const auto byte = guarded(reader).next();
  if (!byte) console_.fatal("read error on patch file");
  return *byte;
}

void PatchFile::readcommand() { current_command_ = guarded_read(commands_); }

std::uint8_t PatchFile::readbyte() { return guarded_read(data_); }

std::uint16_t PatchFile::readword() {
  const std::array<std::uint8_t, 2> bytes{readbyte(), readbyte()};
  return stream::read_be16(bytes);
}

std::uint32_t PatchFile::readlong() {
  std::array<std::uint8_t, 4> bytes;
  for (std::uint8_t& b : bytes) b = readbyte();
  return stream::read_le32(bytes);
}

std::string PatchFile::readstring() {
  std::string text;
  for (std::uint8_t c = readbyte(); c != 0; c = readbyte()) text += static_cast<char>(c);
  return text;
}

void PatchFile::readbytes(std::uint64_t count, const std::function<void(std::span<const std::uint8_t>)>& sink) {
  SectionReader& reader = guarded(data_);
  while (count > 0) {
    auto piece = reader.available();
    if (piece.empty()) console_.fatal("read error on patch file");
    if (piece.size() > count) piece = piece.first(static_cast<std::size_t>(count));
    sink(piece);
    reader.take(piece.size());
    count -= piece.size();
  }
}

}  // namespace velmora::applier
