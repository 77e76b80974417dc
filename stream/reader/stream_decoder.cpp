/*
 * Turns the bytes of a patch stream into commands with their operands, and throws StreamError at
 * the first thing that does not fit. decode_program works from the end of the file: the trailer
 * gives the section lengths, then the stream's form picks decode_sections or
 * decode_compact_program. Both paths walk the codes in order up to the first end command and pass
 * each to decode_operands, which reads through one shared Reader, so each command's operands must
 * be taken exactly or the next command starts at the wrong byte. The compact path also draws
 * literals and differences from their own sections and places them behind the operands.
 */
#include "stream/reader/stream_decoder.h"

#include <algorithm>
#include <array>

#include "stream/code/address_map.h"
#include "stream/reader/compact_decoder.h"
#include "stream/format/compact_layout.h"
#include "stream/format/stream_format.h"

namespace velmora::stream {

namespace {

// A forward-only cursor over bytes it does not own, so the bytes must outlive it. Each read checks
// first and moves afterwards, which keeps pos_ at or below the size; the subtractions in left and
// need rely on that.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t left() const { return data_.size() - pos_; }

  std::uint8_t byte(std::string_view what) {
    need(1, what);
    return data_[pos_++];
  }
  std::uint16_t word(std::string_view what) {
    need(2, what);
    // Words are big-endian while longwords are little-endian: 300 is 01 2C as a word but 2C 01 00
    // 00 as a longword.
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
  // Revision 2's number: a 64-bit varint.
  std::uint64_t number(std::string_view what) {
    // The varint reader pulls its bytes one at a time, since the length is not known ahead;
    // nullopt tells it that the section has ended.
    const auto v = stream::read_varint64([&]() -> std::optional<std::uint8_t> {
      if (pos_ == data_.size()) return std::nullopt;
      return data_[pos_++];
    });
    if (!v) throw StreamError(std::string(what) + ": malformed number operand");
    return *v;
  }
  // Revision 2's name: its byte length, then its bytes.
  std::string name(std::string_view what) {
    const std::uint64_t length = number(what);
    // Checked before the string is built, so a huge length can't ask for a huge allocation. An
    // empty name is refused here, whereas string() accepts one.
    if (length == 0 || length > stream::kMaxLongName)
      throw StreamError(std::string(what) + ": a name of " + std::to_string(length) + " bytes");
    need(length, what);
    std::string s(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
    pos_ += length;
    return s;
  }
  std::string string(std::string_view what) {
    // Looks for the zero byte that ends the text. The result leaves it out but the position moves
    // past it: "a.dat" returns 5 characters and takes 6 bytes.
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
  // Compares against what is left instead of adding n to pos_, because a 64-bit count from the
  // stream could make that sum wrap and pass.
  void need(std::uint64_t n, std::string_view what) const {
    if (data_.size() - pos_ < n) throw StreamError(std::string(what) + ": operands run past the data section");
  }

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

// Creates the operand lists on first use. Commands that never come here keep a null pointer, which
// strings() and longs() allow for.
DecodedCommand::Operands& operands(DecodedCommand& c) {
  if (!c.operands) c.operands = std::make_unique<DecodedCommand::Operands>();
  return *c.operands;
}

// A `codemap`'s operands: its count of shifts, checked as the applier
// checks them.
void decode_code_map(Reader& r, DecodedCommand& c) {
  // The shifts are only counted, not kept. The end test comes before r.byte so that a map cut
  // short comes back as a map fault and is reported in the map's own words.
  const stream::code::MapFault fault = stream::code::read_address_map(
      [&r]() -> std::optional<std::uint8_t> {
        if (r.left() == 0) return std::nullopt;
        return r.byte("codemap");
      },
      [&c](const stream::code::Shift&) { ++c.count; });
  if (fault != stream::code::MapFault::none)
    throw StreamError(std::string("codemap: ") + std::string(stream::code::map_fault_text(fault)));
}

// Reads the operands of `c` from `r` in the encodings of `version` (0: the
// written form); with `inline_bytes` (the written form) also steps over its
// literal bytes.
void decode_operands(Reader& r, DecodedCommand& c, bool inline_bytes, std::uint8_t version) {
  const std::string_view name = stream::compact_command_name(c.code);
  const bool second = version == stream::kCompactVersion2;
  // Texts and names; sizes, counts and distances; checksums.
  const auto text = [&] { return second ? r.name(name) : r.string(name); };
  // Outside revision 2 a number is a fixed four-byte longword. Checksums keep that width in
  // revision 2 as well, so swapping the two helpers would lose the position there.
  const auto number = [&]() -> std::uint64_t { return second ? r.number(name) : r.longword(name); };
  const auto checksum = [&]() -> std::uint64_t { return r.longword(name); };
  const auto code = static_cast<Command>(c.code);
  if (second && c.code == stream::kRemoveFile) return operands(c).strings.push_back(text());
  if (second && c.code == stream::kSetMode) return operands(c).longs.push_back(r.byte(name));
  // This count is a varint whatever the version, so it calls r.number directly and not the number
  // helper, which would read a longword outside revision 2.
  if (c.code == stream::kAddCode) {
    c.count = r.number(name);
    return;
  }
  if (c.code == stream::kCodeMap) return decode_code_map(r, c);
  switch (code) {
    case Command::end:
    case Command::closesource: return;
    case Command::print:
    case Command::opensource: operands(c).strings.push_back(text()); return;
    case Command::opentarget:
      operands(c).strings.push_back(text());
      operands(c).longs.push_back(number());
      return;
    case Command::closetarget:
      operands(c).longs.push_back(number());
      operands(c).longs.push_back(checksum());
      return;
    case Command::movefile:
      operands(c).strings.push_back(text());
      operands(c).strings.push_back(text());
      return;
    case Command::findsource:
      operands(c).strings.push_back(text());
      // The count is kept even when it is too large. With 4, no names are read and the next
      // command's operands start right behind this byte.
      c.count = r.byte(name);
      // The applier stops at a count above 3 before reading any name.
      if (c.count <= stream::kMaxFindsourceNames)
        for (std::uint32_t k = 0; k < c.count; ++k) operands(c).strings.push_back(text());
      return;
    case Command::checkspace: operands(c).longs.push_back(number()); return;
    case Command::checksource:
      // The order is a name, then two pairs of number and checksum. In revision 2 the two kinds
      // differ in width, so the calls can't be folded into one loop.
      operands(c).strings.push_back(text());
      operands(c).longs.push_back(number());
      operands(c).longs.push_back(checksum());
      operands(c).longs.push_back(number());
      operands(c).longs.push_back(checksum());
      return;
    case Command::skipfar:
    case Command::backfar:
      // The distance goes into longs as an operand and into count as well, so that seek_distance
      // can treat far and near seeks alike. It is unsigned; the direction comes from the code.
      operands(c).longs.push_back(number());
      c.count = operands(c).longs.back();
      return;
    default: break;
  }
  // A count: revision 2 carries a long form's as a number.
  const auto count = [&](stream::CountForm form) -> std::uint64_t {
    if (second && form == stream::CountForm::long_count) return r.number(name);
    return stream::read_count(form, [&] { return r.byte(name); }, [&] { return r.word(name); });
  };
  // Only the count is taken here. The bytes of an add lie in the differences section, and
  // decode_compact_sections fetches them afterwards.
  if (stream::is_add_code(c.code)) {
    c.count = count(stream::add_form(c.code));
    return;
  }
  const auto counted = stream::split_code(c.code);
  if (!counted) return;
  c.count = count(counted->form);
  // In the written form the literals follow the count in the same section, so they must be stepped
  // over to reach the next command: 3 literals at position 10 give literal_offset 10 and leave the
  // reader at 13. In the compact form this reader sees operands alone, and a skip would swallow
  // those of later commands.
  if (inline_bytes && stream::carries_literals(counted->edit)) {
    c.literal_offset = r.position();
    r.skip(c.count, name);
  }
}

// A compact data section, each section decoded in full and read as the
// written twin.
DecodedStream decode_compact_program(std::span<const std::uint8_t> data) {
  const stream::CompactLayout layout = stream::read_compact_layout(data);
  std::array<std::vector<std::uint8_t>, stream::kSectionCount> plain;
  std::array<CompactSectionSize, stream::kSectionCount> sizes;
  for (const stream::Section section : stream::kSections) {
    const auto k = static_cast<std::size_t>(section);
    // Sections are stored under their enum value, so the lookups below don't depend on the order
    // of kSections. The vectors need to live only until the twin has been built, which copies what
    // it keeps.
    plain[k] = stream::decode_compact_section(data, layout, section);
    const stream::SectionHeader& h = layout[section].header;
    sizes[k] = CompactSectionSize{h.plain_size, h.coded_size, h.method};
  }
  DecodedStream s = decode_compact_sections(plain[static_cast<std::size_t>(Section::codes)],
                                            plain[static_cast<std::size_t>(Section::operands)],
                                            plain[static_cast<std::size_t>(Section::differences)],
                                            plain[static_cast<std::size_t>(Section::literals)], layout.version);
  // Set here because decode_compact_sections sees only plain bytes and can't know the carried
  // sizes or methods.
  s.compact = sizes;
  return s;
}

}  // namespace

const std::vector<std::string>& DecodedCommand::strings() const {
  // A shared empty list gives callers a valid reference when the command has no operands.
  // Otherwise the reference points into the command and lasts no longer than its operands.
  static const std::vector<std::string> none;
  return operands ? operands->strings : none;
}

const std::vector<std::uint64_t>& DecodedCommand::longs() const {
  static const std::vector<std::uint64_t> none;
  return operands ? operands->longs : none;
}

// Far seeks are tested by code before split_code is asked, and land in the same groups as the near
// ones. Codes that move no data come out as none.
DataKind data_kind(std::uint8_t code) {
  if (stream::is_add_code(code) || code == stream::kAddCode) return DataKind::add;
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
    case DataKind::skip: return static_cast<std::int64_t>(command.count);
    // Converted to signed before the minus, so a backfar of 70000 gives -70000 and not a wrapped
    // unsigned value.
    case DataKind::back: return -static_cast<std::int64_t>(command.count);
    default: return 0;
  }
}

DecodedStream decode_sections(std::span<const std::uint8_t> data, std::span<const std::uint8_t> commands) {
  DecodedStream s;
  s.data.assign(data.begin(), data.end());
  s.command_section.assign(commands.begin(), commands.end());
  // Reads the copy held in s, so the offsets recorded below are indexes into s.data.
  Reader r(s.data);
  for (std::size_t k = 0;; ++k) {
    // Tested before the code is read, so an empty command section ends here too. Codes after the
    // first end are not looked at.
    if (k == commands.size()) throw StreamError("the command section has no end command");
    DecodedCommand c;
    c.code = commands[k];
    if (c.code >= stream::kCommandCount)
      throw StreamError("unknown command code " + std::to_string(c.code) + " at command " + std::to_string(k));
    c.data_offset = r.position();
    decode_operands(r, c, true, 0);
    s.commands.push_back(std::move(c));
    if (s.commands.back().code == static_cast<std::uint8_t>(Command::end)) break;
  }
  // Data left over behind the last operand is no error here; a caller can compare data_read with
  // data.size(). The compact path does refuse unread bytes.
  s.data_read = r.position();
  return s;
}

DecodedStream decode_program(std::span<const std::uint8_t> program) {
  if (program.size() < stream::kTrailerSize) throw StreamError("file too short to hold a patch stream trailer");
  const stream::Trailer trailer = stream::read_trailer(program.last<stream::kTrailerSize>());
  const std::uint64_t command_length = trailer.command_length;
  std::uint64_t data_length = trailer.data_length;
  const std::uint64_t body = program.size() - stream::kTrailerSize;
  // The long form carries the data length behind the compact mark.
  std::optional<std::uint64_t> long_length;
  // The length test keeps body - command_length from wrapping when the trailer claims more
  // commands than the file holds.
  if (stream::is_long_trailer(trailer) && body >= command_length)
    long_length = stream::long_data_length(program.subspan(body - command_length).first<stream::kLongCommandSectionSize>());
  if (long_length) data_length = *long_length;
  // Done in two steps because a long form's data length can be any 64-bit value, and adding it to
  // command_length could wrap. With a body of 100 and 10 command bytes, at most 90 data bytes
  // pass.
  if (command_length > body || data_length > body - command_length)
    throw StreamError("the trailer's section lengths (" + std::to_string(command_length) + " commands, " +
                      std::to_string(data_length) + " data) exceed the file");
  const std::uint64_t image = body - command_length - data_length;
  const auto data = program.subspan(image, data_length);
  const auto commands = program.subspan(image + data_length, command_length);
  // A long trailer settles the form by itself; otherwise the command section is tested for the
  // compact mark. In a compact program those bytes are only a mark, and the real codes come from
  // the data section.
  DecodedStream s = long_length || stream::is_compact_mark(commands) ? decode_compact_program(data)
                                                                      : decode_sections(data, commands);
  s.image_size = image;
  return s;
}

DecodedStream decode_compact_sections(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> operands,
                                      std::span<const std::uint8_t> differences,
                                      std::span<const std::uint8_t> literals, std::uint8_t version,
                                      TwinData twin_data) {
  const bool data_bytes = twin_data == TwinData::whole;
  DecodedStream s;
  s.version = version;
  s.command_section.assign(codes.begin(), codes.end());
  Reader r(operands);
  std::uint64_t literals_read = 0;
  // The zero-run decoder draws from this source, whose remaining bytes are looked at again once
  // all commands are done.
  stream::SpanSource coded_differences{differences};
  stream::ZeroRunDecoder<stream::SpanSource> runs(coded_differences);
  // Appends the next `count` differences to the twin's data.
  const auto take_differences = [&](std::uint64_t count) {
    // One add may need several pieces, and one piece may serve several adds: if 10 bytes are
    // available and 4 are wanted, 4 are taken and 6 wait for the next add. Malformed is tested
    // before empty so that a bad run is not reported as a section that ended early.
    while (count > 0) {
      auto piece = runs.available();
      if (runs.malformed()) throw StreamError(section_damage_message(Section::differences, SectionDamage::malformed_zero_run));
      if (piece.empty()) throw StreamError(section_damage_message(Section::differences, SectionDamage::read_past_end));
      piece = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), count)));
      if (data_bytes) s.data.insert(s.data.end(), piece.begin(), piece.end());
      runs.take(piece.size());
      count -= piece.size();
    }
  };
  // Appends the next `count` bytes of `section` to the twin's data.
  const auto take = [&s, data_bytes](std::span<const std::uint8_t> section, std::uint64_t& read, std::uint64_t count,
                                     Section which) {
    if (section.size() - read < count) throw StreamError(section_damage_message(which, SectionDamage::read_past_end));
    if (data_bytes)
      s.data.insert(s.data.end(), section.begin() + static_cast<std::ptrdiff_t>(read),
                    section.begin() + static_cast<std::ptrdiff_t>(read + count));
    // Counted even when the bytes are not copied, so the final check works for both kinds of twin.
    read += count;
  };
  for (std::size_t k = 0;; ++k) {
    if (k == codes.size()) throw StreamError("the codes section has no end command");
    DecodedCommand c;
    c.code = codes[k];
    if (!stream::is_compact_code(c.code, version))
      throw StreamError("unknown command code " + std::to_string(c.code) + " at command " + std::to_string(k));
    c.data_offset = s.data.size();
    const std::uint64_t start = r.position();
    decode_operands(r, c, false, version);
    // The operand bytes are copied as they stand, and the offset was noted before them. An
    // opentarget of "a.$$$" with a longword size adds 6 + 4 bytes, so the command after it starts
    // 10 further on.
    s.data.insert(s.data.end(), operands.begin() + static_cast<std::ptrdiff_t>(start),
                  operands.begin() + static_cast<std::ptrdiff_t>(r.position()));
    const DataKind kind = data_kind(c.code);
    // Set for every command, after its operands. Where no bytes follow, it simply marks the end of
    // the operands.
    c.literal_offset = s.data.size();
    if (kind == DataKind::insert || kind == DataKind::replace) take(literals, literals_read, c.count, Section::literals);
    if (kind == DataKind::add) take_differences(c.count);
    s.commands.push_back(std::move(c));
    if (s.commands.back().code == static_cast<std::uint8_t>(Command::end)) break;
  }
  const auto check_consumed = [](std::uint64_t size, std::uint64_t read, Section which) {
    if (size != read)
      throw StreamError(section_damage_message(which, SectionDamage::unread_bytes) + " (" + std::to_string(size - read) +
                        " byte(s))");
  };
  // Each command is one code byte, so the number of commands is the number of codes read; anything
  // behind the end command counts as unread.
  check_consumed(codes.size(), s.commands.size(), Section::codes);
  check_consumed(operands.size(), r.position(), Section::operands);
  // Both tests are needed. If a run of 5 zeros is the last thing coded and the adds take 3, the
  // source is already empty while 2 zeros are still owed.
  if (runs.zeros_left() > 0 || !coded_differences.bytes.empty())
    throw StreamError(section_damage_message(Section::differences, SectionDamage::unread_bytes));
  check_consumed(literals.size(), literals_read, Section::literals);
  s.data_read = s.data.size();
  return s;
}

}  // namespace velmora::stream
