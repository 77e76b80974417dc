/*
 * Builds a synthetic program of functions and data items, derives a new version from an old one,
 * and links either into a file image. Functions and items refer to one another by id, so they can
 * be reordered, dropped or copied freely until link_image turns ids into addresses.
 * generate_program and evolve both finish with fit_to_size, which adds or removes functions until
 * the image nearly fills its size. lay_out decides the offsets for both measuring and writing, so
 * a change to its order or sizes must be matched in link_image.
 */
#include "gamedata/program_image.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "gamedata/crc_steer.h"
#include "gamedata/waveform.h"
#include "gamedata/wording.h"

namespace velmora::gamedata {
namespace {

// File layout: MZ header and DOS stub up to 0x200, then the 64-byte image
// header, then code, data, fixups and symbols, then zero padding.
constexpr std::uint32_t kStubEnd = 0x200;
constexpr std::uint32_t kImageHeader = 0x40;
constexpr std::uint32_t kCodeOffset = kStubEnd + kImageHeader;
constexpr std::uint32_t kStampOffset = kStubEnd + 0x38;  // link stamp: chosen to steer the checksum
constexpr std::uint32_t kFunctionAlign = 4;
constexpr std::uint32_t kDataAlign = 4;

// Rounds v up to a multiple of a, which must not be zero: align(0x241, 4) is 0x244, and a multiple
// stays as it is.
std::uint32_t align(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

// File offsets found by lay_out. The two vectors run parallel to Program's functions and data by
// position, not by id.
struct Layout {
  std::vector<std::uint32_t> function_offset;
  std::vector<std::uint32_t> data_offset;
  std::uint32_t code_end = 0;
  std::uint32_t data_start = 0;
  std::uint32_t data_end = 0;
  std::uint32_t fixup_start = 0;
  std::uint32_t fixup_count = 0;
  std::uint32_t fixup_end = 0;
  std::uint32_t symbol_start = 0;
  std::uint32_t symbol_end = 0;
};

// Fixups are stored as 16-bit gaps between the file offsets of consecutive
// absolute slots; 0xFFFF escapes a 32-bit gap.
std::uint32_t fixup_bytes(std::uint32_t gap) { return gap < 0xFFFF ? 2 : 6; }

// Relative calls need no fixup, because the distance between caller and callee stays the same
// wherever the image is loaded.
bool absolute(SlotKind k) { return k == SlotKind::code_abs32 || k == SlotKind::data_abs32; }

// Walks the program once in file order and assigns offsets without writing anything.
Layout lay_out(const Program& p) {
  Layout l;
  std::uint32_t at = kCodeOffset;
  std::uint32_t last_fixup = 0;
  std::uint32_t fixup_size = 0;
  const auto note_fixup = [&](std::uint32_t offset) {
    // The first gap is counted from file offset 0. Offsets must arrive in ascending order, since
    // an unsigned gap would wrap otherwise; this includes the pointers inside one data item.
    fixup_size += fixup_bytes(offset - last_fixup);
    last_fixup = offset;
    ++l.fixup_count;
  };
  l.function_offset.reserve(p.functions.size());
  for (const auto& f : p.functions) {
    at = align(at, kFunctionAlign);
    l.function_offset.push_back(at);
    for (const auto& in : f.code) {
      if (absolute(in.slot)) note_fixup(at + in.slot_offset);
      at += in.length;
    }
  }
  // Taken before the alignment, so the code size in the header leaves out the gap in front of the
  // data.
  l.code_end = at;
  at = align(at, 16);
  l.data_start = at;
  l.data_offset.reserve(p.data.size());
  for (const auto& d : p.data) {
    at = align(at, kDataAlign);
    l.data_offset.push_back(at);
    for (const auto& ptr : d.pointers) note_fixup(at + ptr.offset);
    at += static_cast<std::uint32_t>(d.bytes.size());
  }
  l.data_end = at;
  l.fixup_start = align(at, 4);
  l.fixup_end = l.fixup_start + fixup_size;
  l.symbol_start = align(l.fixup_end, 4);
  at = l.symbol_start;
  // A symbol takes a 4-byte address, a length byte and the name. The name is cut at 255 characters
  // because its length has to fit that byte.
  for (const auto& f : p.functions) at += 5 + static_cast<std::uint32_t>(std::min<std::size_t>(f.name.size(), 255));
  l.symbol_end = at;
  return l;
}

void put16(std::vector<std::uint8_t>& b, std::uint32_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fills both headers. The buffer must already have its final size, since the DOS fields are
// computed from it.
void write_stub(std::vector<std::uint8_t>& b, const ImageStyle& style, const Layout& l) {
  const auto size = static_cast<std::uint32_t>(b.size());
  b[0] = 'M';
  b[1] = 'Z';
  // The MZ header gives the size as bytes in the last 512-byte page and a page count rounded up:
  // 1300 bytes are stored as 276 and 3.
  put16(b, 0x02, size % 512);
  put16(b, 0x04, (size + 511) / 512);
  put16(b, 0x08, 4);       // header paragraphs
  put16(b, 0x0A, 0x0100);  // minimum extra paragraphs
  put16(b, 0x0C, 0xFFFF);
  put16(b, 0x10, 0x00B8);  // sp
  put16(b, 0x18, 0x40);    // relocation table offset
  put32(b, 0x3C, kStubEnd);
  static constexpr std::uint8_t code[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  std::memcpy(&b[0x40], code, sizeof code);
  const std::string text = style.stub_message + "\r\r\n$";
  // The code and a text of at most 0x1A0 bytes end at 0x1EE or earlier, short of the image header
  // at 0x200.
  std::memcpy(&b[0x40 + sizeof code], text.data(), std::min<std::size_t>(text.size(), 0x1A0));

  const std::uint32_t h = kStubEnd;
  std::memcpy(&b[h], "VX32", 4);
  put16(b, h + 0x04, style.version);
  put16(b, h + 0x06, 0x0003);
  put32(b, h + 0x08, kCodeOffset);
  put32(b, h + 0x0C, l.code_end - kCodeOffset);
  put32(b, h + 0x10, style.code_base);
  put32(b, h + 0x14, l.data_start);
  put32(b, h + 0x18, l.data_end - l.data_start);
  // Data keeps the same distance from the code in memory as in the file. With code_base 0x10000
  // and data_start 0x1240 its address is 0x11000.
  put32(b, h + 0x1C, style.code_base + (l.data_start - kCodeOffset));
  put32(b, h + 0x20, l.function_offset.empty() ? 0 : style.code_base);  // entry: the first function
  put32(b, h + 0x24, l.fixup_start);
  put32(b, h + 0x28, l.fixup_count);
  put32(b, h + 0x2C, l.symbol_start);
  put32(b, h + 0x30, static_cast<std::uint32_t>(l.function_offset.size()));
  // The last field ends just before the link stamp, which stays zero until link_image steers the
  // checksum.
  put32(b, h + 0x34, 0x10000);  // stack
}

// Turns function and data ids into addresses, given a program that is already laid out.
struct Resolver {
  std::vector<std::uint32_t> function_address;  // by id; 0 = absent
  std::vector<std::uint32_t> data_address;
  std::vector<std::uint32_t> function_fallback;  // by layout index
  std::vector<std::uint32_t> data_fallback;

  // A reference to an item the new version no longer has is taken by
  // another one, as the recompiled caller would.
  std::uint32_t function(std::uint32_t id) const {
    if (id < function_address.size() && function_address[id] != 0) return function_address[id];
    // The remainder makes the substitute depend on the id and the list alone, so references to one
    // missing id agree: id 120 among 50 functions takes the one at position 20. With no functions
    // at all the address is 0.
    return function_fallback.empty() ? 0 : function_fallback[id % function_fallback.size()];
  }
  std::uint32_t data(std::uint32_t id) const {
    if (id < data_address.size() && data_address[id] != 0) return data_address[id];
    return data_fallback.empty() ? 0 : data_fallback[id % data_fallback.size()];
  }
  std::uint32_t slot_value(SlotKind k, std::uint32_t target, std::uint32_t next_instruction) const {
    switch (k) {
      // A call stores the distance from the end of its own instruction. Unsigned wrapping gives
      // the right bits for backward calls: 0x10000 - 0x10105 is 0xFFFFFEFB, or -0x105.
      case SlotKind::call_rel32: return function(target) - next_instruction;
      case SlotKind::code_abs32: return function(target);
      case SlotKind::data_abs32: return data(target);
      case SlotKind::none: break;
    }
    return 0;
  }
};

Resolver resolve(const Program& p, const Layout& l, std::uint32_t code_base) {
  Resolver r;
  // Sized by the next free id and not by the number of functions, because ids have holes after
  // drops and do not follow the list order.
  r.function_address.assign(p.next_function_id, 0);
  r.data_address.assign(p.next_data_id, 0);
  const auto address = [&](std::uint32_t offset) { return code_base + (offset - kCodeOffset); };
  for (std::size_t i = 0; i < p.functions.size(); ++i) {
    const std::uint32_t a = address(l.function_offset[i]);
    if (p.functions[i].id < r.function_address.size()) r.function_address[p.functions[i].id] = a;
    r.function_fallback.push_back(a);
  }
  for (std::size_t i = 0; i < p.data.size(); ++i) {
    const std::uint32_t a = address(l.data_offset[i]);
    if (p.data[i].id < r.data_address.size()) r.data_address[p.data[i].id] = a;
    r.data_fallback.push_back(a);
  }
  return r;
}

// ---- data items ----------------------------------------------------------

void append16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void fill_string(Random& r, DataItem& d) {
  const std::string s = r.chance(0.6) ? program_message(r) : sentence(r);
  // Copied without a terminator; the zero added next is also what edit_data_item looks for to
  // recognise a string.
  d.bytes.assign(s.begin(), s.end());
  d.bytes.push_back(0);
}

void fill_int16_table(Random& r, DataItem& d) {
  const std::uint32_t n = r.between(16, 1024);
  std::int32_t v = static_cast<std::int32_t>(r.below(2000)) - 1000;
  const std::int32_t step = static_cast<std::int32_t>(r.between(1, 64));
  for (std::uint32_t i = 0; i < n; ++i) {
    // A random walk that moves by -step to +step each time, so neighbouring entries are close.
    // append16 keeps the low 16 bits of the sum.
    v += static_cast<std::int32_t>(r.below(2 * static_cast<std::uint32_t>(step) + 1)) - step;
    append16(d.bytes, static_cast<std::uint32_t>(v));
  }
}

void fill_float_table(Random& r, DataItem& d) {
  const std::uint32_t n = r.between(16, 512);
  const double amplitude = 1.0 + r.below(1000);
  for (std::uint32_t i = 0; i < n; ++i) {
    // One full wave spread over the n entries, stored as the raw bits of 32-bit floats.
    const float f = static_cast<float>(amplitude * sine(static_cast<double>(i) / n));
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    append32(d.bytes, bits);
  }
}

void fill_pointer_table(Random& r, DataItem& d, const ReferenceRange& range) {
  const std::uint32_t n = r.between(4, 48);
  const bool code = r.chance(0.5);
  const std::uint32_t first = r.below(code ? range.function_count : range.data_count);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t count = code ? range.function_count : range.data_count;
    // Four in five entries continue a run from the first target, as in a table of neighbouring
    // handlers, wrapping at the end: first 95, i = 7 and count 100 give 2. The count must not be
    // zero.
    const std::uint32_t target = r.chance(0.8) ? (first + i) % count : r.below(count);
    // The offset is taken before the four placeholder bytes are appended, so it points at them.
    // link_image writes the address there.
    d.pointers.push_back({static_cast<std::uint32_t>(d.bytes.size()), code ? SlotKind::code_abs32 : SlotKind::data_abs32,
                          target});
    append32(d.bytes, 0);
  }
}

void fill_records(Random& r, DataItem& d) {
  // A multiple of 4, so the inner loop, which writes two bytes at a time, fills a record exactly.
  const std::uint32_t width = 4 * r.between(3, 8);
  const std::uint32_t n = r.between(8, 200);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t k = 0; k < width; k += 2) append16(d.bytes, r.chance(0.5) ? r.below(16) : r.below(4000));
}

void fill_blob(Random& r, DataItem& d) {
  d.bytes.resize(r.between(256, 6000));
  r.fill(d.bytes);
}

DataItem generate_data_item(Random& r, std::uint32_t id, const ReferenceRange& range) {
  DataItem d;
  d.id = id;
  // The weights add up to 100 and can be read as percentages; their order must match the cases.
  static constexpr std::array<std::uint32_t, 6> weights{40, 18, 8, 16, 10, 8};
  switch (r.weighted(weights)) {
    case 0: fill_string(r, d); break;
    case 1: fill_int16_table(r, d); break;
    case 2: fill_float_table(r, d); break;
    case 3: fill_pointer_table(r, d, range); break;
    case 4: fill_records(r, d); break;
    default: fill_blob(r, d); break;
  }
  return d;
}

void edit_data_item(Random& r, DataItem& d, const ReferenceRange& range) {
  if (!d.pointers.empty()) {
    // Only targets change. Offsets and item size stay, so the pointers remain in the ascending
    // order that lay_out needs.
    for (auto& p : d.pointers)
      if (r.chance(0.2)) p.target = r.below(p.kind == SlotKind::code_abs32 ? range.function_count : range.data_count);
    return;
  }
  // Goes by shape, not by a recorded kind: a short table that happens to end in a zero byte also
  // matches and is rewritten as text.
  if (!d.bytes.empty() && d.bytes.back() == 0 && d.bytes.size() < 200) {
    fill_string(r, d);
    return;
  }
  // Retouch a stretch of a table or blob.
  const std::uint32_t size = static_cast<std::uint32_t>(d.bytes.size());
  // The size must not be zero here. That holds for items from generate_data_item, where each fill
  // function writes at least one byte.
  const std::uint32_t start = r.below(size);
  // At most a quarter of the item, cut off at its end: in 1000 bytes a stretch has up to 250, but
  // from position 990 no more than 10.
  const std::uint32_t len = std::min(size - start, r.between(2, std::max<std::uint32_t>(2, size / 4)));
  for (std::uint32_t i = start; i < start + len; ++i) d.bytes[i] = r.byte();
}

// ---- functions -----------------------------------------------------------

// Mostly around the mean, now and then four times as large.
std::uint32_t function_size(Random& r, std::uint32_t mean) {
  // With a mean of 200 this draws from 50 to 350, and the 8% that are enlarged reach up to 1400.
  // The floor of 16 below covers very small means.
  const std::uint32_t s = r.between(mean / 4, mean * 7 / 4);
  return std::max<std::uint32_t>(16, r.chance(0.08) ? 4 * s : s);
}

Function new_function(Random& r, Program& p, std::uint32_t size, const ReferenceRange& range) {
  Function f;
  f.id = p.next_function_id++;
  f.name = symbol_name(r);
  ReferenceRange own = range;
  // The range was taken before this batch of functions got ids. Raising the count keeps f.id
  // inside it, which data_target needs for its scaling, and lets the code call functions created
  // earlier in the batch.
  own.function_count = std::max(range.function_count, p.next_function_id);
  f.code = generate_function_body(r, size, f.id, own);
  return f;
}

// What a function adds to the image, near enough for planning.
std::uint32_t planned_cost(const Function& f) {
  std::uint32_t abs_slots = 0;
  for (const auto& in : f.code) abs_slots += absolute(in.slot) ? 1 : 0;
  // Alignment is taken as 2 bytes and a fixup as the short form. 100 bytes of code, an 8-letter
  // name and 3 absolute slots come to 100 + 2 + 5 + 8 + 6 = 121.
  return code_size(f.code) + kFunctionAlign / 2 + 5 + static_cast<std::uint32_t>(f.name.size()) + 2 * abs_slots;
}

// Counts are at least 1 because they serve as limits for random draws and as divisors. They
// include the ids of dropped items, which Resolver replaces when linking.
ReferenceRange range_of(const Program& p) {
  ReferenceRange range;
  range.function_count = std::max<std::uint32_t>(p.next_function_id, 1);
  range.data_count = std::max<std::uint32_t>(p.next_data_id, 1);
  range.library_functions = std::max<std::uint32_t>(p.library_functions, 1);
  return range;
}

// Image bytes left as padding at most, once a program is fitted.
constexpr std::uint32_t kFitSlack = 256;

// Adds functions at the places `where` picks (an index into the function
// list) or removes random ones until the image is within kFitSlack bytes of
// `size` without exceeding it.
template <typename Where>
void fit_to_size(Program& p, Random& r, const ProgramShape& shape, std::uint32_t size, Where where) {
  // A round measures the real size and then either removes or adds functions on the basis of
  // planned costs. The next round measures again, so errors in the plan are corrected and not
  // summed up.
  for (int round = 0; round < 100; ++round) {
    const std::uint32_t now = natural_size(p);
    if (now > size) {
      // Too large: drop functions whose cost covers the excess.
      std::int64_t excess = static_cast<std::int64_t>(now) - size;
      // The last function is never removed. If the data alone is too large, the rounds run out and
      // the function throws.
      while (excess > 0 && p.functions.size() > 1) {
        const std::size_t i = r.below(static_cast<std::uint32_t>(p.functions.size()));
        excess -= planned_cost(p.functions[i]);
        p.functions.erase(p.functions.begin() + static_cast<std::ptrdiff_t>(i));
      }
      continue;
    }
    const std::uint32_t gap = size - now;
    if (gap <= kFitSlack) return;
    // Taken once per round, before new ids are handed out; new_function widens it as needed.
    const ReferenceRange range = range_of(p);
    // Plan a little short: the planned cost of a function may be off by a
    // few bytes of alignment and fixups.
    std::int64_t budget = gap - gap / 32 - kFitSlack / 2;
    std::vector<std::pair<std::size_t, Function>> added;
    // A gap of 1000 leaves a budget of 1000 - 31 - 128 = 841. Even the smallest gap that gets
    // here, 257, leaves 121, so such a round adds at least one function.
    while (budget > 64) {
      // The 32 bytes held back are for the name, symbol entry and alignment that come on top of
      // the code.
      const std::uint32_t want = std::min<std::uint32_t>(function_size(r, shape.mean_function),
                                                         static_cast<std::uint32_t>(budget - 32));
      Function f = new_function(r, p, want, range);
      budget -= planned_cost(f);
      // Collected first and inserted afterwards, so that `where` sees the same function count for
      // the whole batch.
      added.emplace_back(where(r, p.functions.size()), std::move(f));
    }
    for (auto& [at, f] : added) {
      // Of two functions with the same index, the later one ends up in front of the earlier one.
      const std::size_t i = std::min(at, p.functions.size());
      p.functions.insert(p.functions.begin() + static_cast<std::ptrdiff_t>(i), std::move(f));
    }
  }
  throw std::runtime_error("program image: cannot reach the requested size");
}

void edit_function(Random& r, Function& f, const Evolution& e, const ReferenceRange& range) {
  const double expected = e.edits_per_100_bytes * code_size(f.code) / 100.0;
  // The fraction becomes the chance of one more edit: 3 edits per 100 bytes on 250 bytes is 7.5,
  // so 7 edits, or 8 half of the time.
  auto edits = static_cast<std::uint32_t>(expected);
  if (r.unit() < expected - edits) ++edits;
  for (std::uint32_t k = 0; k < edits; ++k) {
    // Checked before each edit, because a deletion can shorten the code. With six instructions the
    // position below is 2 or 3, which spares two at either end.
    if (f.code.size() < 6) return;
    // Keep the prologue and the final return in place.
    const std::size_t at = 2 + r.below(static_cast<std::uint32_t>(f.code.size() - 4));
    switch (r.weighted(std::array<std::uint32_t, 4>{40, 25, 15, 20})) {
      case 0:
        // Changing the operand keeps the length. An instruction without a suitable operand is
        // replaced, which may move the code behind it.
        if (!perturb_operand(r, f.code[at])) f.code[at] = generate_instruction(r, f.id, range);
        break;
      case 1: {
        const std::uint32_t n = r.between(1, 3);
        for (std::uint32_t i = 0; i < n; ++i)
          f.code.insert(f.code.begin() + static_cast<std::ptrdiff_t>(at), generate_instruction(r, f.id, range));
        break;
      }
      case 2: f.code.erase(f.code.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: f.code[at] = generate_instruction(r, f.id, range); break;
    }
  }
}

using Module = std::vector<Function>;

std::vector<Module> split_modules(const std::vector<Function>& functions, Random& r) {
  std::vector<Module> modules;
  std::size_t i = 0;
  while (i < functions.size()) {
    // Modules are not stored in Program; their borders are drawn here anew, and the last one may
    // have fewer than 3 functions.
    const std::size_t n = std::min<std::size_t>(r.between(3, 30), functions.size() - i);
    modules.emplace_back(functions.begin() + static_cast<std::ptrdiff_t>(i),
                         functions.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return modules;
}

}  // namespace

// The size without final padding. It performs a full layout, so the cost grows with the whole
// program.
std::uint32_t natural_size(const Program& p) { return lay_out(p).symbol_end; }

Program generate_program(Random& r, const ProgramShape& shape, std::uint32_t image_size) {
  Program p;
  const auto data_bytes = static_cast<std::uint32_t>(image_size * shape.data_share);
  // 24 bytes stand in for the overhead of a function. An image of 100000 with a data share of 0.2
  // and a mean of 176 gives 80000 / 200 = 400 functions, 13 of them library functions. The share
  // must lie between 0 and 1, or the subtraction wraps.
  const std::uint32_t function_estimate =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>((image_size - data_bytes) / (shape.mean_function + 24)));
  p.library_functions = std::max<std::uint32_t>(1, function_estimate / 30);

  // These counts are estimates, since neither functions nor data exist yet. References to ids that
  // never come about are redirected by Resolver.
  ReferenceRange range;
  range.function_count = function_estimate;
  range.data_count = std::max<std::uint32_t>(1, data_bytes / 500);
  range.library_functions = p.library_functions;
  std::uint32_t data_used = 0;
  while (data_used < data_bytes) {
    p.data.push_back(generate_data_item(r, p.next_data_id++, range));
    // The 2 extra bytes allow for alignment. The last item may overshoot the target, and
    // fit_to_size makes up for it with fewer functions.
    data_used += static_cast<std::uint32_t>(p.data.back().bytes.size()) + 2;
  }
  fit_to_size(p, r, shape, image_size, [](Random&, std::size_t count) { return count; });
  return p;
}

Program evolve(const Program& old, Random& r, const Evolution& e) {
  Program p;
  // Numbering goes on from the old program, so new functions and items cannot take the id of an
  // old one, even a dropped one.
  p.next_function_id = old.next_function_id;
  p.next_data_id = old.next_data_id;
  p.library_functions = old.library_functions;
  const ReferenceRange old_range = range_of(old);

  // Recompile: drop and edit function by function, module by module.
  std::vector<Module> modules;
  for (const Module& m : split_modules(old.functions, r)) {
    Module kept;
    for (const Function& f : m) {
      if (r.chance(e.drop_functions)) continue;
      kept.push_back(f);
      // Edits the copy in `kept`; the old program stays untouched. New references use the old
      // range, so they may name an item that gets dropped.
      if (r.chance(e.edit_functions)) edit_function(r, kept.back(), e, old_range);
    }
    if (!kept.empty()) modules.push_back(std::move(kept));
  }

  // Relink in another order: some modules move, some are taken twice.
  const std::size_t original = modules.size();
  for (std::size_t i = 0; i < original; ++i) {
    if (r.chance(e.duplicate_modules)) {
      Module copy = modules[i];
      for (auto& f : copy) {
        // Copies need ids of their own, or they would replace the originals in Resolver's table.
        // Their code still refers to the old ids, so calls inside a copied module lead to the
        // original.
        f.id = p.next_function_id++;
        f.name += "Hw";
      }
      modules.insert(modules.begin() + r.below(static_cast<std::uint32_t>(modules.size() + 1)), std::move(copy));
    }
  }
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (!r.chance(e.move_modules)) continue;
    Module m = std::move(modules[i]);
    modules.erase(modules.begin() + static_cast<std::ptrdiff_t>(i));
    // The position is drawn after the erase, when the list is one shorter; adding 1 allows the
    // very end.
    modules.insert(modules.begin() + r.below(static_cast<std::uint32_t>(modules.size() + 1)), std::move(m));
  }
  for (auto& m : modules)
    for (auto& f : m) p.functions.push_back(std::move(f));

  // Data: most items stay in their order, some go, some are edited.
  for (const DataItem& d : old.data) {
    if (r.chance(e.drop_data)) continue;
    p.data.push_back(d);
    if (r.chance(e.edit_data)) edit_data_item(r, p.data.back(), old_range);
  }

  // New data spread through the old, then new code at a few places.
  const std::uint32_t now = natural_size(p);
  // If what was kept already fills the image, no data is added and fit_to_size removes functions
  // instead.
  if (now < e.image_size) {
    const auto new_data = static_cast<std::uint32_t>((e.image_size - now) * e.shape.data_share);
    const ReferenceRange range = range_of(p);
    std::uint32_t added = 0;
    while (added < new_data) {
      DataItem d = generate_data_item(r, p.next_data_id++, range);
      added += static_cast<std::uint32_t>(d.bytes.size()) + 2;
      // The position affects addresses but not references, since pointers go by id.
      p.data.insert(p.data.begin() + r.below(static_cast<std::uint32_t>(p.data.size() + 1)), std::move(d));
    }
  }
  std::vector<std::size_t> places;
  // At least one place is needed, because the callback below draws an index from this list.
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(e.new_modules, 1); ++i)
    places.push_back(r.below(static_cast<std::uint32_t>(p.functions.size() + 1)));
  std::sort(places.begin(), places.end());
  fit_to_size(p, r, e.shape, e.image_size, [&places](Random& rr, std::size_t count) {
    // The places were drawn for the list as it was before fitting; a round that removes functions
    // can leave one past the end.
    return std::min(places[rr.below(static_cast<std::uint32_t>(places.size()))], count);
  });
  return p;
}

std::vector<std::uint8_t> link_image(const Program& p, const ImageStyle& style, std::uint32_t size,
                                     std::uint32_t checksum) {
  const Layout l = lay_out(p);
  // The writes below are unchecked and rely on this test, since the last symbol ends at
  // symbol_end.
  if (l.symbol_end > size) throw std::runtime_error("program image: larger than its size");
  // The zeros also serve as the gaps between data items and as the padding at the end.
  std::vector<std::uint8_t> b(size, 0);
  write_stub(b, style, l);
  const Resolver resolver = resolve(p, l, style.code_base);
  const auto address = [&](std::uint32_t offset) { return style.code_base + (offset - kCodeOffset); };

  std::vector<std::uint32_t> fixups;
  fixups.reserve(l.fixup_count);
  for (std::size_t i = 0; i < p.functions.size(); ++i) {
    std::uint32_t at = l.function_offset[i];
    // Alignment gaps before a function are filled with nops.
    if (i > 0)
      for (std::uint32_t k = l.function_offset[i - 1] + code_size(p.functions[i - 1].code); k < at; ++k) b[k] = 0x90;
    for (const auto& in : p.functions[i].code) {
      std::memcpy(&b[at], in.bytes.data(), in.length);
      if (in.slot != SlotKind::none) {
        // Overwrites the zeros just copied from the instruction. The address passed is that of the
        // next instruction, from which the processor counts a relative call.
        put32(b, at + in.slot_offset, resolver.slot_value(in.slot, in.target, address(at + in.length)));
        // Collected in the order in which lay_out counted them, code first and then data, so the
        // gaps and the table size come out the same.
        if (absolute(in.slot)) fixups.push_back(at + in.slot_offset);
      }
      at += in.length;
    }
  }
  for (std::size_t i = 0; i < p.data.size(); ++i) {
    const std::uint32_t at = l.data_offset[i];
    const auto& d = p.data[i];
    if (!d.bytes.empty()) std::memcpy(&b[at], d.bytes.data(), d.bytes.size());
    for (const auto& ptr : d.pointers) {
      // Pointers hold absolute addresses, for which slot_value ignores the last argument.
      put32(b, at + ptr.offset, resolver.slot_value(ptr.kind, ptr.target, 0));
      fixups.push_back(at + ptr.offset);
    }
  }

  std::uint32_t at = l.fixup_start;
  std::uint32_t last = 0;
  for (std::uint32_t f : fixups) {
    // Slots at 0x250 and 0x10300 give the gaps 0x250, stored in 2 bytes, and 0x100B0, stored as
    // the marker and 32 bits.
    const std::uint32_t gap = f - last;
    if (gap < 0xFFFF) {
      put16(b, at, gap);
      at += 2;
    } else {
      put16(b, at, 0xFFFF);
      put32(b, at + 2, gap);
      at += 6;
    }
    last = f;
  }
  at = l.symbol_start;
  for (std::size_t i = 0; i < p.functions.size(); ++i) {
    const std::string& name = p.functions[i].name;
    const std::size_t n = std::min<std::size_t>(name.size(), 255);
    put32(b, at, address(l.function_offset[i]));
    b[at + 4] = static_cast<std::uint8_t>(n);
    std::memcpy(&b[at + 5], name.data(), n);
    at += 5 + static_cast<std::uint32_t>(n);
  }
  // Must remain the last write: the stamp is chosen for the bytes as they stand, padding included.
  steer_crc_at(b, kStampOffset, checksum);
  return b;
}

}  // namespace velmora::gamedata
