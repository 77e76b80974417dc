/*
 * Decodes a patch stream in its written form, where operands and literal bytes share one data
 * section and the codes lie in another. decode_program finds both sections from the trailer at the
 * end of the file and hands them to decode_sections, which steps through the codes and lets
 * decode_operands take each command's bytes from a single Reader. Since nothing in the data marks
 * where a command begins, the position carried from one command to the next is the only link
 * between code and operands. Failures leave as StreamError.
 */
#include "stream/stream_decoder.h"

#include <array>

#include "stream/stream_format.h"

namespace velmora {

using stream::Command;

namespace {

// Holds a view of the data and a position that moves forward only. `what` is the command's name
// and serves error messages alone.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint64_t position() const { return pos_; }

  std::uint8_t byte(std::string_view what) {
    need(1, what);
    return data_[pos_++];
  }
  std::uint16_t word(std::string_view what) {
    need(2, what);
    // Big-endian, unlike longword below: the bytes 01 2C give 300.
    const std::uint16_t v = stream::read_be16(data_.subspan(pos_).first<2>());
    pos_ += 2;
    return v;
  }
  std::uint32_t longword(std::string_view what) {
    need(4, what);
    const std::uint32_t v = stream::read_le32(data_.subspan(pos_).first<4>());
    pos_ += 4;
    return v;
  }
  std::string string(std::string_view what) {
    // Remembered because the scan moves pos_ itself. An empty text is allowed and takes one byte,
    // its zero.
    const std::uint64_t start = pos_;
    while (pos_ < data_.size() && data_[pos_] != 0) ++pos_;
    if (pos_ == data_.size()) throw StreamError(std::string(what) + ": string runs past the data section");
    std::string s(data_.begin() + static_cast<std::ptrdiff_t>(start), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
    ++pos_;
    return s;
  }
  void skip(std::uint64_t n, std::string_view what) {
    need(n, what);
    pos_ += n;
  }

 private:
  void need(std::uint64_t n, std::string_view what) const {
    // Subtracting can't wrap since pos_ stays within the data, while pos_ + n could for a large n.
    if (data_.size() - pos_ < n) throw StreamError(std::string(what) + ": operands run past the data section");
  }

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

DecodedCommand::Operands& operands(DecodedCommand& c) {
  if (!c.operands) c.operands = std::make_unique<DecodedCommand::Operands>();
  return *c.operands;
}

// Takes exactly the bytes that belong to one command. The switch deals with commands that have a
// fixed list of operands; the rest fall through to the counted codes.
void decode_operands(Reader& r, DecodedCommand& c) {
  const std::string_view name = command_name(c.code);
  const auto code = static_cast<Command>(c.code);
  switch (code) {
    case Command::end:
    case Command::closesource: return;
    case Command::print:
    case Command::opensource: operands(c).strings.push_back(r.string(name)); return;
    case Command::opentarget:
      // The calls follow stream order and each moves the reader, so they can't be swapped.
      operands(c).strings.push_back(r.string(name));
      operands(c).longs.push_back(r.longword(name));
      return;
    case Command::closetarget:
      operands(c).longs.push_back(r.longword(name));
      operands(c).longs.push_back(r.longword(name));
      return;
    case Command::movefile:
      operands(c).strings.push_back(r.string(name));
      operands(c).strings.push_back(r.string(name));
      return;
    case Command::findsource:
      operands(c).strings.push_back(r.string(name));
      // Stored before the limit is tested, so an oversized count stays visible to the caller
      // although no names were read for it.
      c.count = r.byte(name);
      // The applier stops at a count above 3 before reading any name.
      if (c.count <= stream::kMaxFindsourceNames)
        for (std::uint32_t k = 0; k < c.count; ++k) operands(c).strings.push_back(r.string(name));
      return;
    case Command::checkspace: operands(c).longs.push_back(r.longword(name)); return;
    case Command::checksource:
      operands(c).strings.push_back(r.string(name));
      // All four numbers have the same width in this form, so one loop reads them.
      for (int k = 0; k < 4; ++k) operands(c).longs.push_back(r.longword(name));
      return;
    case Command::skipfar:
    case Command::backfar:
      operands(c).longs.push_back(r.longword(name));
      // Copied so that far seeks carry their distance where counted ones do.
      c.count = operands(c).longs.back();
      return;
    default: break;
  }
  const auto counted = stream::split_code(c.code);
  // A code that is neither in the switch nor counted takes no operands and is kept as it is.
  if (!counted) return;
  c.count = stream::read_count(counted->form, [&] { return r.byte(name); }, [&] { return r.word(name); });
  // The offset is noted before the skip, which also checks that all the literals are present.
  // Copies and seeks have a count but no bytes to pass over.
  if (stream::carries_literals(counted->edit)) {
    c.literal_offset = r.position();
    r.skip(c.count, name);
  }
}

}  // namespace

const std::vector<std::string>& DecodedCommand::strings() const {
  // Stands in for the missing lists of a command without operands, so callers need no null test.
  static const std::vector<std::string> none;
  return operands ? operands->strings : none;
}

const std::vector<std::uint32_t>& DecodedCommand::longs() const {
  static const std::vector<std::uint32_t> none;
  return operands ? operands->longs : none;
}

// Near and far seeks share a group here, which lets callers ignore how a distance was encoded.
DataKind data_kind(std::uint8_t code) {
  if (code == static_cast<std::uint8_t>(Command::skipfar)) return DataKind::skip;
  if (code == static_cast<std::uint8_t>(Command::backfar)) return DataKind::back;
  const auto counted = stream::split_code(code);
  if (!counted) return DataKind::none;
  switch (counted->edit) {
    case stream::Edit::insert: return DataKind::insert;
    case stream::Edit::copy: return DataKind::copy;
    case stream::Edit::skip: return DataKind::skip;
    case stream::Edit::back: return DataKind::back;
    case stream::Edit::replace: return DataKind::replace;
  }
  return DataKind::none;
}

std::int64_t seek_distance(const DecodedCommand& command) {
  switch (data_kind(command.code)) {
    case DataKind::skip: return command.count;
    // Widened before the sign is flipped, so a backfar of 70000 gives -70000.
    case DataKind::back: return -std::int64_t{command.count};
    default: return 0;
  }
}

DecodedStream decode_sections(std::span<const std::uint8_t> data, std::span<const std::uint8_t> commands) {
  DecodedStream s;
  s.data.assign(data.begin(), data.end());
  s.command_section.assign(commands.begin(), commands.end());
  // Built on the copy in s, so that data_offset and literal_offset index s.data.
  Reader r(s.data);
  for (std::size_t k = 0;; ++k) {
    if (k == commands.size()) throw StreamError("the command section has no end command");
    DecodedCommand c;
    c.code = commands[k];
    if (c.code >= stream::kCommandCount)
      throw StreamError("unknown command code " + std::to_string(c.code) + " at command " + std::to_string(k));
    // Taken before the operands are read. If a print of "demo\n" comes first, it uses 6 bytes and
    // the second command gets offset 6.
    c.data_offset = r.position();
    decode_operands(r, c);
    s.commands.push_back(std::move(c));
    if (s.commands.back().code == static_cast<std::uint8_t>(Command::end)) break;
  }
  // Can be smaller than the data size; leftover bytes are not refused here.
  s.data_read = r.position();
  return s;
}

DecodedStream decode_program(std::span<const std::uint8_t> program) {
  if (program.size() < stream::kTrailerSize) throw StreamError("file too short to hold a patch stream trailer");
  const stream::Trailer trailer = stream::read_trailer(program.last<stream::kTrailerSize>());
  const std::uint64_t command_length = trailer.command_length;
  const std::uint64_t data_length = trailer.data_length;
  const std::uint64_t body = program.size() - stream::kTrailerSize;
  // Keeps the subtraction below from wrapping. Equal lengths pass and mean that nothing precedes
  // the stream.
  if (command_length + data_length > body)
    throw StreamError("the trailer's section lengths (" + std::to_string(command_length) + " commands, " +
                      std::to_string(data_length) + " data) exceed the file");
  const std::uint64_t image = body - command_length - data_length;
  DecodedStream s = decode_sections(program.subspan(image, data_length), program.subspan(image + data_length, command_length));
  // Set afterwards because decode_sections sees only the two sections and not what lies in front
  // of them.
  s.image_size = image;
  return s;
}

}  // namespace velmora
