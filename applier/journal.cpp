#include "applier/journal.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/crc32.h"
#include "common/text_format.h"

namespace velmora::applier {
namespace {

constexpr std::string_view kHeader = "velmora patch journal 1\n";
constexpr std::string_view kHeaderWithRemovals = "velmora patch journal 2\n";

void put_name(std::string& out, std::string_view name) {
  out += decimal(name.size());
  out += ':';
  out += name;
}

// The value of a decimal or hexadecimal digit (either letter case), or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over the journal's text; every read fails softly.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool literal(std::string_view word) {
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  // Digits in `base` (10 or 16, either letter case), as std::from_chars
  // reads them; none, or a value past `most`, is no number.
  std::optional<std::uint64_t> number(int base = 10, std::uint64_t most = UINT32_MAX) {
    std::uint64_t value = 0;
    std::size_t length = 0;
    for (; length < text_.size(); ++length) {
      const int digit = digit_value(text_[length]);
      if (digit < 0 || digit >= base) break;
      // Checked before it is taken, so that 64-bit values cannot wrap.
      if (value > (most - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (length == 0) return std::nullopt;
    text_.remove_prefix(length);
    return value;
  }
  // A name as its length, ":" and its bytes, into `value`; false when the
  // text does not hold one.
  bool name(std::string& value) {
    const auto length = number();
    if (!length || !literal(":") || text_.size() < *length) return false;
    value = text_.substr(0, *length);
    text_.remove_prefix(*length);
    return true;
  }
  bool done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// Reads "program SIZE CHECKSUM\n"; nothing when the text does not hold it.
std::optional<FileIdentity> read_program_line(Parser& p) {
  if (!p.literal("program ")) return std::nullopt;
  const auto size = p.number(10, UINT64_MAX);  // a program of any size
  const auto checksum = p.literal(" ") ? p.number(16) : std::nullopt;
  if (!size || !checksum || !p.literal("\n")) return std::nullopt;
  return FileIdentity{.size = *size, .checksum = static_cast<std::uint32_t>(*checksum)};
}

// Reads one whole "move ..." line into `m`; false when the text does not
// hold one.
bool read_move_line(Parser& p, PendingMove& m) {
  if (!p.literal("move")) return false;
  for (std::string* name : {&m.staged, &m.final_name, &m.backup})
    if (!p.literal(" ") || !p.name(*name)) return false;
  return p.literal("\n");
}

// Whether `name` ends in a staged name as the transaction spells it:
// "_new", one or more digits, ".$$$" (letter case included: a damaged
// journal must never name a file the applier did not stage).
bool is_staged_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("\\/");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.starts_with(stream::kStagedPrefix) && stream::is_slot_name(base, stream::kStagedPrefix);
}

// Reads either header, the program line and every whole move line after
// them into `journal`; false when the text does not start with the two.
bool read_lines(Parser& p, Journal& journal) {
  const auto program = p.literal(kHeader) || p.literal(kHeaderWithRemovals) ? read_program_line(p) : std::nullopt;
  if (!program) return false;
  journal.program = *program;
  for (PendingMove move; read_move_line(p, move);) journal.moves.push_back(std::move(move));
  return true;
}

}  // namespace

std::string encode_journal(const Journal& journal) {
  bool removes = false;
  for (const PendingMove& m : journal.moves) removes |= m.removal();
  std::string out(removes ? kHeaderWithRemovals : kHeader);
  out += "program ";
  out += decimal(journal.program.size);
  out += ' ';
  out += hex_digits(journal.program.checksum, 8);
  out += '\n';
  for (const PendingMove& m : journal.moves) {
    out += "move";
    for (const std::string* name : {&m.staged, &m.final_name, &m.backup}) {
      out += ' ';
      put_name(out, *name);
    }
    out += '\n';
  }
  const std::uint32_t checksum = crc32(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  out += "end ";
  out += hex_digits(checksum, 8);
  out += '\n';
  return out;
}

std::optional<Journal> decode_journal(std::string_view text) {
  const std::size_t end_line = text.rfind("end ");
  if (end_line == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, end_line);
  Parser tail(text.substr(end_line));
  const auto stored = tail.literal("end ") ? tail.number(16) : std::nullopt;
  if (!stored || !tail.literal("\n") || !tail.done() ||
      *stored != crc32(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())))
    return std::nullopt;

  Parser p(body);
  Journal journal;
  if (!read_lines(p, journal) || !p.done()) return std::nullopt;
  return journal;
}

std::vector<std::string> staged_names_in(std::string_view text) {
  std::vector<std::string> names;
  Parser p(text);
  Journal read;
  read_lines(p, read);
  for (PendingMove& m : read.moves)
    if (is_staged_name(m.staged)) names.push_back(std::move(m.staged));
  return names;
}

}  // namespace velmora::applier
