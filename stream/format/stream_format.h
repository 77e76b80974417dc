// The patch stream: what the applier reads behind its own program image and
// what the composer writes. The one place that knows its bytes: command
// codes, operand encodings, count forms and their arithmetic, the pieces long
// runs are split into, the limits every stream keeps, and the trailer.
//
// Layout of a patch program (E is its size):
//   [0, E-8-C-D)        the applier's program image, never read as stream
//   [E-8-C-D, E-8-C)    data section: every operand, in execution order
//   [E-8-C, E-8)        command section: one code byte per command, last code 0
//   [E-8, E-4)          C, the command length, 32-bit little-endian
//   [E-4, E)            D, the data length, 32-bit little-endian
//
// Operand kinds: byte; short count (n stands for n+3, 3..258); long count
// (16-bit big-endian n stands for n+259, 259..65,794); long (32-bit
// little-endian); string (bytes up to and including a NUL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::stream {

// The two forms of a patch stream. written: every operand and literal byte
// in one data section, one code per command (the form every applier
// reads). compact: the commands' codes, operands, difference bytes and
// literal bytes in four sections, each LZMA-coded where that makes it
// smaller, with `add` edits over approximate matches (compact_format.h).
enum class StreamForm : std::uint8_t { written, compact };

enum class Command : std::uint8_t {
  end = 0x00,
  print = 0x01,        // string text
  opentarget = 0x02,   // string name, long size
  closetarget = 0x03,  // long size, long checksum
  opensource = 0x04,   // string name
  closesource = 0x05,  // -
  movefile = 0x06,     // string from, string to
  findsource = 0x07,   // string message, byte n, n strings
  checkspace = 0x08,   // long required
  checksource = 0x09,  // string name, long old size, long old crc, long new size, long new crc
  // Five groups of four: count 1, count 2, short count, long count.
  insert1 = 0x0A,
  insert2 = 0x0B,
  insertshort = 0x0C,
  insertlong = 0x0D,
  copy1 = 0x0E,
  copy2 = 0x0F,
  copyshort = 0x10,
  copylong = 0x11,
  skip1 = 0x12,
  skip2 = 0x13,
  skipshort = 0x14,
  skiplong = 0x15,
  back1 = 0x16,
  back2 = 0x17,
  backshort = 0x18,
  backlong = 0x19,
  replace1 = 0x1A,
  replace2 = 0x1B,
  replaceshort = 0x1C,
  replacelong = 0x1D,
  skipfar = 0x1E,  // long distance
  backfar = 0x1F,  // long distance
};

// Codes 0x20..0xFF are invalid.
inline constexpr std::uint8_t kCommandCount = 0x20;

// The command's name (`copyshort`, `skipfar`, ...), or "unknown".
std::string_view command_name(std::uint8_t code);

// ---- Counted commands ------------------------------------------------------

// The five kinds of edit, each a group of four codes starting at this value.
enum class Edit : std::uint8_t { insert = 0x0A, copy = 0x0E, skip = 0x12, back = 0x16, replace = 0x1A };

// How a counted command carries its count: the group's code plus the form.
enum class CountForm : std::uint8_t { one = 0, two = 1, short_count = 2, long_count = 3 };

struct CountedCode {
  Edit edit;
  CountForm form;
};

inline constexpr std::uint32_t kShortCountBase = 3;
inline constexpr std::uint32_t kLongCountBase = 259;
inline constexpr std::uint32_t kMaxShortCount = 258;
inline constexpr std::uint32_t kMaxLongCount = 65'794;

// The code of `edit` in `form`.
constexpr std::uint8_t counted_code(Edit edit, CountForm form) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(edit) + static_cast<std::uint8_t>(form));
}

// The edit and count form of a counted code (0x0A..0x1D); nothing for any
// other code.
constexpr std::optional<CountedCode> split_code(std::uint8_t code) {
  constexpr auto first = static_cast<std::uint8_t>(Edit::insert);
  if (code < first || code >= first + 5 * 4) return std::nullopt;
  const auto group = static_cast<std::uint8_t>(first + (code - first) / 4 * 4);
  return CountedCode{static_cast<Edit>(group), static_cast<CountForm>((code - first) % 4)};
}

// Whether `edit` carries literal bytes in the data section.
constexpr bool carries_literals(Edit edit) { return edit == Edit::insert || edit == Edit::replace; }

// The form that carries `count` (1..65,794).
constexpr CountForm count_form(std::uint32_t count) {
  return count == 1 ? CountForm::one
         : count == 2 ? CountForm::two
         : count <= kMaxShortCount ? CountForm::short_count
                                   : CountForm::long_count;
}

// Bytes of the count operand in `form`: 0, 0, 1 or 2.
constexpr std::size_t count_operand_size(CountForm form) {
  return form == CountForm::short_count ? 1 : form == CountForm::long_count ? 2 : 0;
}

// Code and operand bytes of one counted command carrying `count` (1..65,794).
constexpr std::size_t counted_command_size(std::uint32_t count) {
  return 1 + count_operand_size(count_form(count));
}

// Reads the count of a command in `form`: a short count's operand through
// `read_byte`, a long count's 16-bit operand through `read_word`.
template <class ReadByte, class ReadWord>
std::uint32_t read_count(CountForm form, ReadByte&& read_byte, ReadWord&& read_word) {
  switch (form) {
    case CountForm::one: return 1;
    case CountForm::two: return 2;
    case CountForm::short_count: return std::uint32_t{read_byte()} + kShortCountBase;
    default: return std::uint32_t{read_word()} + kLongCountBase;
  }
}

// Writes the operand bytes of `count` (1..65,794) in its fitting form through
// `put_byte` and returns that form.
template <class PutByte>
CountForm write_count(std::uint32_t count, PutByte&& put_byte) {
  const CountForm form = count_form(count);
  if (form == CountForm::short_count) {
    put_byte(static_cast<std::uint8_t>(count - kShortCountBase));
  } else if (form == CountForm::long_count) {
    const std::uint32_t n = count - kLongCountBase;
    put_byte(static_cast<std::uint8_t>(n >> 8));
    put_byte(static_cast<std::uint8_t>(n & 0xFF));
  }
  return form;
}

// ---- Split runs and seeks ----------------------------------------------------

// Runs longer than one command are split: copies into pieces of 65,535 bytes,
// inserts and replaces into pieces of 65,536, so that every full piece takes
// a long count and the remainder the form that fits it.
inline constexpr std::uint32_t kCopyPiece = 65'535;
inline constexpr std::uint32_t kLiteralPiece = 65'536;
// Seeks of this distance or more take one `skipfar`/`backfar`.
inline constexpr std::uint32_t kFarSeek = 65'536;
// Code and operand bytes of a far seek.
inline constexpr std::size_t kFarSeekSize = 5;

// The largest value the applier compares as a signed 32-bit number: far seek
// distances, file sizes and the free space. 2^31 and more would turn negative.
inline constexpr std::uint32_t kMaxSigned32 = 0x7FFF'FFFF;

// ---- Limits ------------------------------------------------------------------

// Every stream keeps within these. The applier handles longer texts in full;
// the rule keeps each text it prints, once formatted, on one line of an
// 80-column console: at most 79 characters for an error, 99 for progress.
inline constexpr std::size_t kMaxString = 127;
inline constexpr std::size_t kMaxMoveTarget = 79;
inline constexpr std::size_t kMaxFindsourceMessage = 79;
inline constexpr std::size_t kMaxFindsourceNames = 3;
inline constexpr std::size_t kMaxPrint = 99;
inline constexpr std::size_t kMaxErrorText = 79;
inline constexpr std::size_t kMaxProgressText = 99;
// Names within the applier's texts that carry them: a `checksource` name with
// the digits of its old size, an `opentarget` name, an `opensource` name.
inline constexpr std::size_t kMaxCheckName = 26;
inline constexpr std::size_t kMaxTargetName = 59;
inline constexpr std::size_t kMaxSourceName = 65;

// ---- Names ---------------------------------------------------------------------

// Every name in a stream is relative to the directory the applier runs in:
// "\" and "/" both separate directories, and a name may not be empty, start
// at a root, carry a drive, or climb with "..".
enum class NameFault { none, empty, absolute, drive, climbs };

// What keeps `name` from being a name of a stream, or NameFault::none.
NameFault name_fault(std::string_view name);

// Whether `name` is a temporary name: files are written under names ending
// in ".$$$" and moved to their final names once verified, so a file of such
// a name is no file of the installation.
constexpr bool is_temporary_name(std::string_view name) { return name.ends_with(".$$$"); }

// The names the applier's commit keeps for itself. A new file waits under a
// staged name and the file it replaces steps aside to a backup name, both
// in the final name's directory: the prefix, a decimal slot number and
// ".$$$" ("_new0.$$$", "_old0.$$$"). The journal, in the current
// directory, is written under its draft name and renamed when whole.
inline constexpr std::string_view kStagedPrefix = "_new";
inline constexpr std::string_view kBackupPrefix = "_old";
inline constexpr std::string_view kJournalName = "_patch.jnl";
inline constexpr std::string_view kJournalDraftName = "_patch.jn$";

// Whether the last component of `name` is `prefix`, one or more decimal
// digits and ".$$$", in any letter case (a DOS name's case names the same
// file).
bool is_slot_name(std::string_view name, std::string_view prefix);

// Whether `name` is one of the commit's own names above, in any letter
// case. A stream's target, move or removal must not name one: the commit
// would write over or remove the file standing there (a move to a backup
// name is removed with the backups once the commit is done).
bool is_commit_name(std::string_view name);

// ---- Numbers and the trailer -------------------------------------------------

// A long count's operand: 16 bits, high-order byte first.
constexpr std::uint16_t read_be16(std::span<const std::uint8_t, 2> bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// A long operand: 32 bits, lowest-order byte first.
constexpr std::uint32_t read_le32(std::span<const std::uint8_t, 4> bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}
constexpr std::array<std::uint8_t, 4> le32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

inline constexpr std::size_t kTrailerSize = 8;

// The trailer's two section lengths, command length first.
struct Trailer {
  std::uint32_t command_length = 0;
  std::uint32_t data_length = 0;
};

constexpr Trailer read_trailer(std::span<const std::uint8_t, kTrailerSize> bytes) {
  return {read_le32(bytes.first<4>()), read_le32(bytes.last<4>())};
}
constexpr std::array<std::uint8_t, kTrailerSize> trailer_bytes(Trailer trailer) {
  const auto c = le32_bytes(trailer.command_length);
  const auto d = le32_bytes(trailer.data_length);
  return {c[0], c[1], c[2], c[3], d[0], d[1], d[2], d[3]};
}

}  // namespace velmora::stream
