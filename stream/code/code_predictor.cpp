/*
 * Copies a stretch of old bytes to the output, then patches in place the reference fields whose
 * values change under the address map. predict() drives the passes: table fields, listed
 * locations, code, and aligned data words where the view asks for them. The passes read values
 * from `old`, hand hits to write_field(), and count positions in both buffers from next_. They
 * take fields that start below a common limit; scan_, absolute_, words_ and carry_ hold what the
 * next call needs, so pieces must come in order.
 */
#include "stream/code/code_predictor.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora::stream::code {
namespace {

// A set of opcode bytes.
struct OpcodeSet {
  // One bit for each byte value: 0x8B sets bit 3 of bits[17].
  std::array<std::uint8_t, 32> bits{};
  constexpr OpcodeSet(std::initializer_list<std::uint8_t> codes) {
    for (const std::uint8_t c : codes) bits[c >> 3] = static_cast<std::uint8_t>(bits[c >> 3] | (1u << (c & 7)));
  }
  constexpr bool has(std::uint8_t c) const { return (bits[c >> 3] >> (c & 7)) & 1; }
};

// One-byte opcodes whose ModRM may name a RIP-relative operand: the
// arithmetic and moves between registers and memory, lea, test, xchg,
// movsxd, the immediate groups and call/jmp/push through memory.
constexpr OpcodeSet kMemoryOps{0x01, 0x03, 0x09, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23, 0x29, 0x2B, 0x31,
                               0x33, 0x39, 0x3B, 0x63, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                               0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xFF};
// Their two-byte kin after 0F: SSE moves and arithmetic, movzx/movsx, imul.
constexpr OpcodeSet kMemoryOps0F{0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F,
                                 0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5C, 0x5D, 0x5E, 0x5F, 0x6E,
                                 0x6F, 0x7E, 0x7F, 0xAF, 0xB6, 0xB7, 0xBE, 0xBF, 0xD6, 0xDB, 0xEB, 0xEF, 0xFA, 0xFE};

// The mask drops the three register bits in the middle, so 0x05 and 0x0D both match.
constexpr bool rip_relative(std::uint8_t modrm) { return (modrm & 0xC7) == 0x05; }
constexpr bool is_rex(std::uint8_t b) { return (b & 0xF0) == 0x40; }

// Where the 32-bit relative field of an instruction starting at `b[0]`
// lies (its distance from b[0]), or 0 when none starts there. `b` holds at
// least 8 bytes.
std::size_t relative_field(const std::uint8_t* b, Machine machine) {
  if (b[0] == 0xE8 || b[0] == 0xE9) return 1;
  if (b[0] == 0x0F && (b[1] & 0xF0) == 0x80) return 2;
  if (machine != Machine::x64) return 0;
  // A REX prefix shifts the field by one: 48 8B 05 gives 3, and 48 0F AF 05 gives 4, so the
  // longest match ends at byte 8. Other prefixes don't match here; F3 0F 10 05 is found once the
  // scan steps on to 0F.
  const std::size_t rex = is_rex(b[0]) ? 1 : 0;
  const std::uint8_t* op = b + rex;
  if (kMemoryOps.has(op[0]) && rip_relative(op[1])) return rex + 2;
  if (op[0] == 0x0F && kMemoryOps0F.has(op[1]) && rip_relative(op[2])) return rex + 3;
  return 0;
}

std::uint64_t read_field(const std::uint8_t* at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned k = 0; k < width; ++k) value |= std::uint64_t{at[k]} << (8 * k);
  return value;
}

std::uint64_t truncated(std::uint64_t value, unsigned width) {
  // Shifting a 64-bit value by 64 is undefined, so width 8 takes its own path.
  return width == 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
}

}  // namespace

CodePredictor::CodePredictor(const ProgramView& view, const AddressMap& map, std::uint64_t begin, std::uint64_t end)
    : view_(view), map_(map), begin_(begin), end_(end), next_(begin), scan_(begin), words_(begin) {
  absolute_ = static_cast<std::size_t>(std::lower_bound(view.absolute.begin(), view.absolute.end(), begin) -
                                       view.absolute.begin());
}

// A field that keeps its value is still counted and noted; its bytes already stand in `out` from
// the copy.
void CodePredictor::write_field(std::uint8_t* out, const Field& field, std::uint64_t value, std::uint64_t aimed) {
  const unsigned width = field.width;
  ++count_.references;
  if (note_ != nullptr) note_(note_context_, field);
  // Both values are compared at the field's width, because a sign-extended rel32 has high bits
  // that its four bytes can't hold.
  aimed = truncated(aimed, width);
  if (aimed == truncated(value, width)) return;
  ++count_.moved;
  std::uint8_t* bytes = out + (field.at - next_);
  for (unsigned k = 0; k < width; ++k) bytes[k] = static_cast<std::uint8_t>(aimed >> (8 * k));
}

bool CodePredictor::overlaps_location(std::uint64_t at) const {
  if (view_.table_over(at, 4) != nullptr) return true;
  const unsigned width = view_.pointer_width;
  // A location overlaps when it starts from width - 1 bytes before `at` up to at + 3: with 8-byte
  // pointers and `at` 100, from 93 to 103. The lower bound stops at 0 instead of wrapping.
  const auto k = std::lower_bound(view_.absolute.begin(), view_.absolute.end(), at > width - 1 ? at - (width - 1) : 0);
  return k != view_.absolute.end() && *k < at + 4;
}

void CodePredictor::scan_code(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t limit) {
  const std::uint64_t have = next_ + old.size();
  std::uint64_t i = scan_;
  std::array<std::uint8_t, 8> window{};
  while (i < limit) {
    const Segment* s = view_.segment_at(i);
    if (s == nullptr || !s->executable) {
      // Jumps to the next segment by file offset, which relies on the segments being sorted by it.
      const auto later = std::upper_bound(view_.segments.begin(), view_.segments.end(), i,
                                          [](std::uint64_t o, const Segment& g) { return o < g.offset; });
      i = later == view_.segments.end() ? limit : std::min(limit, later->offset);
      continue;
    }
    const std::uint64_t stop = std::min(limit, s->offset + s->size);
    const std::uint64_t field_end = std::min({end_, s->offset + s->size, have});
    while (i < stop) {
      const std::uint8_t* b = old.data() + (i - next_);
      // relative_field() may read 8 bytes, so the last few are padded with zeros. A match whose
      // field reaches into the padding fails the field_end test below.
      if (have - i < window.size()) {
        window.fill(0);
        std::memcpy(window.data(), b, static_cast<std::size_t>(have - i));
        b = window.data();
      }
      const std::size_t k = relative_field(b, view_.machine);
      if (k == 0 || i + k + 4 > field_end || overlaps_location(i + k)) {
        ++i;
        continue;
      }
      const auto rel = static_cast<std::int64_t>(static_cast<std::int32_t>(read_field(b + k, 4)));
      const std::uint64_t field = ProgramView::address_of(*s, i + k);
      // Cutting to the pointer width lets 32-bit addresses wrap. A rel32 of -5 in a field at
      // 0x1001 reaches 0x1000.
      const std::uint64_t target = truncated(field + 4 + static_cast<std::uint64_t>(rel), view_.pointer_width);
      if (!view_.holds_address(target)) {
        ++i;
        continue;
      }
      // The distance changes only by the difference of the two moves: if the target moves by 48
      // and the field by 16, the rel32 grows by 32.
      write_field(out, {i + k, 4, true, 0, target}, static_cast<std::uint64_t>(rel),
                  map_.project(target, view_) - map_.project(field, view_) - 4);
      i += k + 4;
    }
  }
  // May lie past `limit` when the last field crosses it, so the next piece doesn't read that
  // field's tail as opcodes.
  scan_ = i;
}

void CodePredictor::aim_field(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t at, unsigned width,
                              std::uint64_t base) {
  if (at < begin_ || at + width > end_ || at + width > next_ + old.size()) return;
  // Taken from `old`, so that bytes already patched in `out` can't alter the value.
  const std::uint64_t value = read_field(old.data() + (at - next_), width);
  if (view_.holds_address(base + value))
    write_field(out, {at, width, false, base, base + value}, value, map_.project(base + value, view_) - base);
}

void CodePredictor::aim_tables(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t until) {
  for (const AddressTable& t : view_.tables) {
    const std::uint64_t from = std::max(next_, t.offset);
    if (from >= std::min(until, t.end())) continue;
    const std::uint64_t base = t.image_relative ? view_.image_base : 0;
    // Starts at the entry that holds `from`: with offset 100, stride 24 and `from` 130, that is
    // 124. Its fields before next_ belong to the previous piece and are filtered out below.
    for (std::uint64_t entry = t.offset + (from - t.offset) / t.stride * t.stride; entry < std::min(until, t.end());
         entry += t.stride)
      for (unsigned f = 0; f < 32; ++f)
        if ((t.fields >> f) & 1 && entry + f >= next_ && entry + f < until) aim_field(old, out, entry + f, t.width, base);
  }
}

void CodePredictor::aim_locations(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t until) {
  const std::span<const std::uint32_t> absolute = view_.absolute;
  const unsigned width = view_.pointer_width;
  // The overlap test looks at the preceding location even if that one was skipped or lies before
  // the stretch, so the choice doesn't depend on where the stretch begins.
  for (; absolute_ < absolute.size() && absolute[absolute_] < until; ++absolute_) {
    const std::uint64_t at = absolute[absolute_];
    // A field that overlaps the one before it, or a table, is not one.
    if (absolute_ > 0 && absolute[absolute_ - 1] + width > at) continue;
    if (view_.table_over(at, width) == nullptr) aim_field(old, out, at, width, 0);
  }
}

void CodePredictor::aim_words(std::span<const std::uint8_t> old, std::uint8_t* out, std::uint64_t until) {
  const unsigned width = view_.pointer_width;
  // Words are aligned by file offset, not by address: with width 8, offset 5 rounds up to 8.
  std::uint64_t p = (words_ + width - 1) / width * width;
  while (p < until && p + width <= end_) {
    const Segment* s = view_.segment_at(p);
    if (s == nullptr || s->executable) {
      const auto later = std::upper_bound(view_.segments.begin(), view_.segments.end(), p,
                                          [](std::uint64_t o, const Segment& g) { return o < g.offset; });
      if (later == view_.segments.end()) break;
      p = (std::max(p + 1, later->offset) + width - 1) / width * width;
      continue;
    }
    const std::uint64_t stop = std::min(until, s->offset + s->size);
    const std::uint64_t words_end = std::min({end_, s->offset + s->size, next_ + old.size()});
    for (; p < stop && p + width <= words_end; p += width)
      if (view_.table_over(p, width) == nullptr) aim_field(old, out, p, width, 0);
    // Without this step the outer loop would find the same word again and never end. With width 4
    // and a segment ending at 0x1006, p goes from 0x1004 to 0x1008.
    if (p < stop) p = (s->offset + s->size + width - 1) / width * width;  // a word across the segment's end
  }
  words_ = std::max(words_, p);
}

std::size_t CodePredictor::predict(std::span<const std::uint8_t> old, std::uint8_t* out) {
  const std::uint64_t have = next_ + old.size();
  if (!old.empty()) std::memcpy(out, old.data(), old.size());
  // Must follow the copy, which would otherwise put the old bytes back over the tail of a field
  // re-aimed in the previous piece.
  for (unsigned k = 0; k < carry_.size() && k < old.size(); ++k)
    if ((carried_ >> k) & 1) out[k] = carry_[k];
  const bool last = have >= end_;
  // Holding back kLookahead bytes leaves room for a field that starts below `until`: 4112 bytes
  // from offset 0 give `until` 4096. At least one byte is predicted, so the caller moves forward.
  const std::uint64_t until = last ? end_ : std::max(next_ + 1, have - std::min<std::uint64_t>(have, kLookahead));
  aim_tables(old, out, until);
  aim_locations(old, out, until);
  scan_code(old, out, until);
  if (view_.scan_pointers) aim_words(old, out, until);
  // Fields that run past `until` are carried into the next piece.
  carried_ = 0;
  // Only bytes that differ from `old` are kept. Restored bytes still past `until` are picked up
  // again, so a field can cross several short pieces.
  for (unsigned k = 0; k < carry_.size() && until + k < have; ++k) {
    const auto at = static_cast<std::size_t>(until - next_) + k;
    carry_[k] = out[at];
    if (out[at] != old[at]) carried_ |= 1u << k;
  }
  const auto done = static_cast<std::size_t>(until - next_);
  // Moved last, since the passes and the carry loop index `old` and `out` from the former next_.
  next_ = until;
  return done;
}

void predict_stretch(const ProgramView& view, const AddressMap& map, std::span<const std::uint8_t> old,
                     std::uint64_t begin, std::uint64_t end, std::uint8_t* out, PredictionCount* count,
                     CodePredictor::FieldNote note, void* note_context) {
  CodePredictor predictor(view, map, begin, end);
  predictor.note_fields(note, note_context);
  // One call is enough because the span reaches `end`, so nothing is held back or carried. It
  // needs begin <= end <= old.size().
  predictor.predict(old.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)), out);
  if (count != nullptr) {
    count->references += predictor.count().references;
    count->moved += predictor.count().moved;
  }
}

}  // namespace velmora::stream::code
