/*
 * Writes and checks the small parts of the compact form: command names, LZMA properties, varints,
 * zero runs, section headers and long file names. The writers append to a vector the caller owns
 * and build on each other, with put_varint64 at the bottom. The checks report a fault as a value
 * instead of throwing: an empty text or `none` means the input passed.
 */
#include "stream/format/compact_format.h"

namespace velmora::stream {
namespace {

constexpr std::array<std::string_view, 4> kAddNames{"add1", "add2", "addshort", "addlong"};
constexpr std::array<std::string_view, kSectionCount> kSectionNames{"codes", "operands", "differences", "literals"};

constexpr unsigned kMaxLc = 8, kMaxLp = 4, kMaxPb = 4;

// Pins the edges of the add codes at compile time: sizes 1 and 2 have codes of their own, and 258
// and 259 fall on either side of the step from 0x22 to 0x23.
static_assert(add_code(1) == 0x20 && add_code(2) == 0x21 && add_code(258) == 0x22 && add_code(259) == 0x23);
static_assert(!is_compact_mark(std::array<std::uint8_t, 1>{0x00}) && is_compact_mark(std::array<std::uint8_t, 1>{0xC5}));

}  // namespace

std::string_view compact_command_name(std::uint8_t code) {
  if (code == kRemoveFile) return "removefile";
  if (code == kSetMode) return "setmode";
  if (code == kCodeMap) return "codemap";
  if (code == kAddCode) return "addcode";
  return is_add_code(code) ? kAddNames[code - kAddGroup] : command_name(code);
}

std::string_view section_name(Section section) { return kSectionNames[static_cast<std::size_t>(section)]; }

std::array<std::uint8_t, kLzmaPropsSize> lzma_props_bytes(const LzmaProps& props) {
  const auto d = le32_bytes(props.dictionary);
  // Packs three small numbers into one byte: lc 3, lp 0 and pb 2 give (2 * 5 + 0) * 9 + 3 = 93.
  // The dictionary size follows in little-endian order.
  return {static_cast<std::uint8_t>((props.pb * 5 + props.lp) * 9 + props.lc), d[0], d[1], d[2], d[3]};
}

std::optional<LzmaProps> read_lzma_props(std::span<const std::uint8_t, kLzmaPropsSize> bytes) {
  unsigned d = bytes[0];
  // 5 * 5 * 9 = 225 combinations exist, so a byte of 225 or more can't come from valid values.
  // Below that, the divisions undo the packing: 93 gives lc 3, lp 0, pb 2.
  if (d >= (kMaxPb + 1) * (kMaxLp + 1) * (kMaxLc + 1)) return std::nullopt;
  LzmaProps p;
  p.lc = d % 9;
  d /= 9;
  p.lp = d % 5;
  p.pb = d / 5;
  p.dictionary = read_le32(bytes.subspan<1, 4>());
  return p;
}

void put_varint(std::uint32_t value, std::vector<std::uint8_t>& out) { put_varint64(value, out); }

// Copies nonzero bytes as they are and replaces each run of zeros by a 0 and the varint of its
// length less one: 5 0 0 0 7 becomes 5 0 2 7.
void put_zero_runs(std::span<const std::uint8_t> differences, std::vector<std::uint8_t>& out) {
  std::size_t k = 0;
  while (k < differences.size()) {
    if (differences[k] != 0) {
      out.push_back(differences[k++]);
      continue;
    }
    std::size_t end = k;
    while (end < differences.size() && differences[end] == 0) ++end;
    for (std::uint64_t left = end - k; left > 0;) {
      // Runs longer than kMaxZeroRun are split into several pairs. A run is at least 1 here, so
      // the subtraction below can't wrap.
      const std::uint64_t run = std::min(left, kMaxZeroRun);
      out.push_back(0);
      put_varint(static_cast<std::uint32_t>(run - 1), out);
      left -= run;
    }
    k = end;
  }
}

// Writes 7 bits at a time, lowest first, with the top bit set on all bytes but the last: 300
// becomes AC 02. Zero still takes one byte.
void put_varint64(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_section_header(const SectionHeader& header, std::vector<std::uint8_t>& out, std::uint8_t version) {
  if (version == kCompactVersion2) {
    put_varint64(header.plain_size, out);
    put_varint64(header.coded_size, out);
  } else {
    // Versions other than 2 keep only the low 32 bits of the sizes, so the caller must make sure
    // they fit.
    put_varint(static_cast<std::uint32_t>(header.plain_size), out);
    put_varint(static_cast<std::uint32_t>(header.coded_size), out);
  }
  const auto crc = le32_bytes(header.crc);
  out.insert(out.end(), crc.begin(), crc.end());
  out.push_back(static_cast<std::uint8_t>(header.method));
  // Stored sections have no property bytes, so the header's length depends on the method byte
  // before them.
  if (header.method == Method::lzma) out.insert(out.end(), header.props.begin(), header.props.end());
}

// Returns an empty text for a sound header. The LZMA limits are checked before decoding, because
// the dictionary size decides how much memory the decoder needs.
std::string_view section_header_fault(const SectionHeader& header) {
  switch (header.method) {
    case Method::stored:
      return header.coded_size == header.plain_size ? std::string_view{} : "stored sizes disagree";
    case Method::lzma: {
      const auto props = read_lzma_props(header.props);
      if (!props) return "bad LZMA properties";
      if (props->lc + props->lp > kMaxLiteralBits) return "LZMA lc + lp above 4";
      if (props->dictionary > kMaxDictionary) return "dictionary above 8 MiB";
      return {};
    }
  }
  // Reached when the method holds a value outside the enum, as one taken from a raw byte can.
  return "unknown coding method";
}

namespace {

// The length of the UTF-8 sequence at the start of `bytes`, or 0 when none
// starts there (overlong forms, surrogates and code points past U+10FFFF
// included).
std::size_t utf8_sequence(std::string_view bytes) {
  // Reads without a bounds check, so `bytes` must not be empty; the later bytes are tested through
  // `continuation`, which checks the length first.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const auto continuation = [&](std::size_t k) { return k < bytes.size() && (b(k) & 0xC0) == 0x80; };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  // 80 to BF are continuation bytes without a lead, and C0 and C1 could only start overlong forms.
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead < 0xF5) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// Limits are counted in bytes, not characters. Separators count towards the whole name but not
// towards a component, and either slash starts a new component. Empty names and empty components
// pass.
LongNameFault long_name_fault(std::string_view name) {
  if (name.size() > kMaxLongName) return LongNameFault::too_long;
  std::size_t component = 0;
  for (std::size_t k = 0; k < name.size();) {
    if (name[k] == '\0') return LongNameFault::nul;
    if (name[k] == '\\' || name[k] == '/') {
      component = 0;
      ++k;
      continue;
    }
    // Advances by whole sequences, so each pass of the loop starts at a character's first byte.
    const std::size_t n = utf8_sequence(name.substr(k));
    if (n == 0) return LongNameFault::not_utf8;
    component += n;
    if (component > kMaxNameComponent) return LongNameFault::component_too_long;
    k += n;
  }
  return LongNameFault::none;
}

}  // namespace velmora::stream
