// The program view and the predictor on the test programs of every
// container: the view finds the machine, the loaded stretches and every
// relocated address; the predictor re-aims every reference whose target the
// map moves and nothing else; a stretch predicted in pieces, as the applier
// predicts it, comes out as it does whole, as the composer predicts it; and
// a file that is no program, or whose headers are damaged, has no view.
#include "stream/code/code_predictor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "stream/code/testing/test_programs.h"

namespace velmora::stream::code {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Container;
using testing::kContainers;
using testing::Program;
using testing::Reference;

bool is_x64(Container c) { return c == Container::elf64 || c == Container::pe64; }

std::optional<ProgramView> view_of(std::span<const std::uint8_t> bytes) {
  ProgramSpan file(bytes);
  return read_program_view(file);
}

// An address field of a view's tables: its file offset and width.
struct TableField {
  std::uint64_t at;
  unsigned width;
};

// What a view holds, read here alone: elsewhere the tests go through the
// view's functions.
struct Held {
  Machine machine;
  unsigned width;  // of an absolute address
  bool scans_words;
  std::vector<std::uint32_t> absolute;
  std::vector<TableField> table_fields;  // every entry's, absolute ones (no PE32+ exception table here)
  std::vector<Segment> segments;
};

Held held(const ProgramView& v) {
  Held h{v.machine, v.pointer_width, v.scan_pointers, v.absolute, {}, v.segments};
  for (const AddressTable& t : v.tables) {
    EXPECT_FALSE(t.image_relative);
    for (std::uint64_t k = 0; k < t.count; ++k)
      for (unsigned b = 0; b < 32; ++b)
        if ((t.fields >> b) & 1) h.table_fields.push_back({t.offset + k * t.stride + b, t.width});
  }
  return h;
}

std::uint64_t get(std::span<const std::uint8_t> b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k) v |= std::uint64_t{b[at + k]} << (8 * k);
  return v;
}

void put(Bytes& b, std::size_t at, unsigned width, std::uint64_t v) {
  for (unsigned k = 0; k < width; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint64_t low_bytes(std::uint64_t v, unsigned width) {
  return width == 8 ? v : v & ((std::uint64_t{1} << (8 * width)) - 1);
}

// The address the file offset `offset` is loaded at, in `view`.
std::uint64_t address_at(const ProgramView& view, std::uint64_t offset) {
  const Segment* s = view.segment_at(offset);
  EXPECT_NE(s, nullptr) << "offset " << offset << " is not loaded";
  return s != nullptr ? ProgramView::address_of(*s, offset) : 0;
}

// A map that moves each function and each data item by a shift of its own,
// so that every reference's target moves against its field.
AddressMap spread_map(const ProgramView& view, const Program& p) {
  std::vector<Shift> shifts;
  std::int64_t by = 0;
  for (const std::size_t f : p.map.functions) shifts.push_back({address_at(view, f), by += 16});
  for (const std::size_t d : p.map.data_items) shifts.push_back({address_at(view, d), by -= 40});
  std::sort(shifts.begin(), shifts.end(), [](const Shift& a, const Shift& b) { return a.from < b.from; });
  return AddressMap(std::move(shifts));
}

// Where an old address lands under `map`: worked out here from the shifts
// themselves, the last one at or below the address.
std::uint64_t moved(const AddressMap& map, const ProgramView& view, std::uint64_t address) {
  if (!view.holds_address(address)) return address;
  std::int64_t by = 0;
  for (const Shift& s : map.shifts())
    if (s.from <= address) by = s.by;
  return address + static_cast<std::uint64_t>(by);
}

Bytes predict_whole(const ProgramView& view, const AddressMap& map, const Bytes& old, std::uint64_t begin,
                    std::uint64_t end, PredictionCount* count = nullptr) {
  Bytes out(static_cast<std::size_t>(end - begin));
  predict_stretch(view, map, old, begin, end, out.data(), count);
  return out;
}

TEST(ProgramView, FindsTheMachineTheLoadedStretchesAndEveryRelocatedAddress) {
  for (const Container c : kContainers) {
    SCOPED_TRACE(testing::container_name(c));
    const Program p = testing::build_mapped_program(c, testing::sample_shape(40, 3));
    const auto view = view_of(p.bytes);
    ASSERT_TRUE(view.has_value());
    const Held h = held(*view);
    EXPECT_EQ(h.machine, is_x64(c) ? Machine::x64 : Machine::x86);
    EXPECT_EQ(h.width, is_x64(c) ? 8u : 4u);
    EXPECT_FALSE(h.scans_words) << "a relocated program's words are not guessed at";
    for (const std::size_t f : p.map.functions) {
      ASSERT_NE(view->segment_at(f), nullptr);
      EXPECT_TRUE(view->segment_at(f)->executable) << f;
    }
    for (const std::size_t d : p.map.data_items) {
      ASSERT_NE(view->segment_at(d), nullptr);
      EXPECT_FALSE(view->segment_at(d)->executable) << d;
    }
    // Each reference holds its target's address as the segments place it.
    std::set<std::uint32_t> absolute;
    for (const Reference& r : p.map.references) {
      const std::uint64_t field = address_at(*view, r.at), target = address_at(*view, r.target);
      EXPECT_TRUE(view->holds_address(target));
      if (r.kind == Reference::Kind::relative) {
        EXPECT_EQ(get(p.bytes, r.at, 4), low_bytes(target - field - 4, 4)) << r.at;
      } else {
        EXPECT_EQ(get(p.bytes, r.at, h.width), target) << r.at;
        absolute.insert(static_cast<std::uint32_t>(r.at));
      }
    }
    ASSERT_FALSE(absolute.empty());
    // The locations: every absolute reference, in order; and in ELF the
    // relocation entries' own address fields (RELA: the offset and the
    // addend), one table.
    EXPECT_EQ(std::set<std::uint32_t>(h.absolute.begin(), h.absolute.end()), absolute);
    EXPECT_TRUE(std::is_sorted(h.absolute.begin(), h.absolute.end()));
    const std::size_t per_relocation = c == Container::elf64 ? 2 : c == Container::elf32 ? 1 : 0;
    EXPECT_EQ(h.table_fields.size(), per_relocation * absolute.size());
    for (const TableField& f : h.table_fields) {
      EXPECT_EQ(f.width, h.width);
      EXPECT_EQ(absolute.count(static_cast<std::uint32_t>(f.at)), 0u) << "a table field is no reference";
    }
  }
}

// Every reference field is predicted as it reads once its function or data
// item moved, and nothing else but the relocation tables' own addresses.
TEST(CodePredictor, ReaimsEveryReferenceWhoseTargetMovesAndNothingElse) {
  for (const Container c : kContainers) {
    SCOPED_TRACE(testing::container_name(c));
    const Program p = testing::build_mapped_program(c, testing::sample_shape(40, 5));
    const auto view = view_of(p.bytes);
    ASSERT_TRUE(view.has_value());
    const AddressMap map = spread_map(*view, p);
    const Held h = held(*view);
    PredictionCount count;
    const Bytes predicted = predict_whole(*view, map, p.bytes, 0, p.bytes.size(), &count);

    std::vector<bool> field(p.bytes.size());
    std::size_t wrong = 0;
    for (const Reference& r : p.map.references) {
      const std::uint64_t at = address_at(*view, r.at), target = address_at(*view, r.target);
      const bool relative = r.kind == Reference::Kind::relative;
      const unsigned width = relative ? 4 : h.width;
      const std::uint64_t expected = relative ? moved(map, *view, target) - moved(map, *view, at) - 4
                                              : moved(map, *view, target);
      wrong += get(predicted, r.at, width) != low_bytes(expected, width);
      std::fill_n(field.begin() + static_cast<std::ptrdiff_t>(r.at), width, true);
    }
    EXPECT_EQ(wrong, 0u) << "of " << p.map.references.size() << " references";
    for (const TableField& f : h.table_fields) {
      const std::uint64_t value = get(p.bytes, f.at, f.width);
      EXPECT_EQ(get(predicted, f.at, f.width), low_bytes(moved(map, *view, value), f.width)) << f.at;
      std::fill_n(field.begin() + static_cast<std::ptrdiff_t>(f.at), f.width, true);
    }
    std::size_t stray = 0;
    for (std::size_t k = 0; k < p.bytes.size(); ++k) stray += !field[k] && predicted[k] != p.bytes[k];
    EXPECT_EQ(stray, 0u) << "bytes changed outside every reference";
    EXPECT_EQ(count.references, p.map.references.size() + h.table_fields.size()) << "each field found once";
    EXPECT_GT(count.moved, count.references / 2);
  }
}

// `old`'s stretch predicted the applier's way: pieces whose sizes `piece`
// draws, each with at least the lookahead behind it or the rest of the
// stretch.
Bytes predict_in_pieces(const ProgramView& view, const AddressMap& map, const Bytes& old, std::uint64_t begin,
                        std::uint64_t end, const std::function<std::size_t()>& piece, PredictionCount* count) {
  CodePredictor predictor(view, map, begin, end);
  Bytes out, scratch;
  while (predictor.next() < end) {
    const std::uint64_t at = predictor.next();
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece() + CodePredictor::kLookahead, end - at));
    scratch.resize(size);
    const std::size_t done = predictor.predict(std::span(old).subspan(static_cast<std::size_t>(at), size), scratch.data());
    EXPECT_GE(done, size == end - at ? size : size - CodePredictor::kLookahead);
    EXPECT_EQ(predictor.next(), at + done);
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(done));
  }
  *count = predictor.count();
  return out;
}

// The applier predicts an addcode in pieces of 4 KiB, the composer whole:
// any cut of any stretch gives the same bytes and finds the same fields.
TEST(CodePredictor, PiecesOfAnySizeGiveWhatTheWholeStretchGives) {
  std::mt19937 rng(17);
  for (const Container c : kContainers) {
    const Program p = testing::build_mapped_program(c, testing::sample_shape(60, 9));
    const auto view = view_of(p.bytes);
    ASSERT_TRUE(view.has_value());
    const AddressMap map = spread_map(*view, p);
    const std::size_t size = p.bytes.size();
    struct Cut {
      std::string name;
      std::function<std::size_t()> piece;
    };
    const Cut cuts[] = {
        {"one byte past the lookahead", [] { return std::size_t{1}; }},
        {"random up to 64", [&rng] { return std::size_t{1} + rng() % 64; }},
        {"random up to 4 KiB", [&rng] { return std::size_t{1} + rng() % 4096; }},
    };
    for (const Cut& cut : cuts) {
      for (int round = 0; round < 30; ++round) {
        const std::size_t begin = round == 0 ? 0 : rng() % size;
        const std::size_t end = round == 0 ? size : begin + 1 + rng() % (size - begin);
        SCOPED_TRACE(std::string(testing::container_name(c)) + ", " + cut.name + ", bytes " + std::to_string(begin) +
                     ".." + std::to_string(end));
        PredictionCount whole_count, piece_count;
        const Bytes whole = predict_whole(*view, map, p.bytes, begin, end, &whole_count);
        ASSERT_EQ(predict_in_pieces(*view, map, p.bytes, begin, end, cut.piece, &piece_count), whole);
        EXPECT_EQ(piece_count.references, whole_count.references);
        EXPECT_EQ(piece_count.moved, whole_count.moved);
      }
    }
  }
}

// What a damaged file's view holds.
enum class Left : std::uint8_t {
  no_view,
  neither,         // the relocation table is left out: no locations, no table
  locations_only,  // the exception table is left out
  table_only,      // the relocations name their targets out of order
};

// A test program of `base` with `change` made to it.
struct Damage {
  std::string name;
  Container base;
  std::function<void(Bytes&)> change;
  Left left = Left::no_view;
};

std::size_t pe_header(const Bytes& b) { return static_cast<std::size_t>(get(b, 0x3C, 4)); }
std::size_t pe_sections(const Bytes& b) { return pe_header(b) + 24 + static_cast<std::size_t>(get(b, pe_header(b) + 20, 2)); }
std::size_t pe_directory(const Bytes& b, unsigned d) {
  return pe_header(b) + 24 + (get(b, pe_header(b) + 24, 2) == 0x20B ? 112 : 96) + 8 * d;
}

// The `nth` program header of `type` in an ELF file, by offset.
std::size_t elf_program_header(const Bytes& b, std::uint32_t type, std::size_t nth = 0) {
  const bool wide = b[4] == 2;
  const auto phoff = static_cast<std::size_t>(get(b, wide ? 32 : 28, wide ? 8 : 4));
  const auto size = static_cast<std::size_t>(get(b, wide ? 54 : 42, 2));
  for (std::size_t k = 0; k < get(b, wide ? 56 : 44, 2); ++k)
    if (get(b, phoff + k * size, 4) == type && nth-- == 0) return phoff + k * size;
  ADD_FAILURE() << "no program header of type " << type;
  return 0;
}

// Where the dynamic entry of `tag` keeps its value in a 64-bit ELF file.
std::size_t dynamic64(const Bytes& b, std::uint64_t tag) {
  for (auto d = static_cast<std::size_t>(get(b, elf_program_header(b, 2) + 8, 8)); get(b, d, 8) != 0; d += 16)
    if (get(b, d, 8) == tag) return d + 8;
  ADD_FAILURE() << "no dynamic entry " << tag;
  return 0;
}

void set_dynamic64(Bytes& b, std::uint64_t tag, std::uint64_t value) { put(b, dynamic64(b, tag), 8, value); }

// Swaps the `size` bytes at `a` and at `b`.
void swap_bytes(Bytes& bytes, std::size_t a, std::size_t b, std::size_t size) {
  std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(a), bytes.begin() + static_cast<std::ptrdiff_t>(a + size),
                   bytes.begin() + static_cast<std::ptrdiff_t>(b));
}

std::vector<Damage> damages() {
  using C = Container;
  return {
      {"empty", C::elf64, [](Bytes& b) { b.clear(); }},
      {"63 bytes of an ELF header", C::elf64, [](Bytes& b) { b.resize(63); }},
      {"an ELF header and nothing more", C::elf64, [](Bytes& b) { b.resize(64); }},
      {"no magic", C::elf64, [](Bytes& b) { b[1] = 'e'; }},
      {"text", C::elf64, [](Bytes& b) { std::fill(b.begin(), b.end(), 'a'); }},
      {"big-endian ELF", C::elf64, [](Bytes& b) { b[5] = 2; }},
      {"ELF64 of AArch64", C::elf64, [](Bytes& b) { put(b, 18, 2, 183); }},
      {"ELF64 claiming i386", C::elf64, [](Bytes& b) { put(b, 18, 2, 3); }},
      {"ELF32 claiming x86-64", C::elf32, [](Bytes& b) { put(b, 18, 2, 62); }},
      {"ELF64 e_phoff past the end", C::elf64, [](Bytes& b) { put(b, 32, 8, b.size()); }},
      {"ELF64 e_phoff near 2^64", C::elf64, [](Bytes& b) { put(b, 32, 8, ~std::uint64_t{0} - 8); }},
      {"ELF32 e_phoff past the end", C::elf32, [](Bytes& b) { put(b, 28, 4, 0xFFFFFFF0); }},
      {"no program headers", C::elf64, [](Bytes& b) { put(b, 56, 2, 0); }},
      {"65,535 program headers", C::elf64, [](Bytes& b) { put(b, 56, 2, 0xFFFF); }},
      {"program headers too small", C::elf32, [](Bytes& b) { put(b, 42, 2, 16); }},
      {"program headers cut off", C::elf64, [](Bytes& b) { b.resize(64 + 60); }},
      {"a load past the end", C::elf64, [](Bytes& b) { put(b, elf_program_header(b, 1) + 32, 8, b.size() + 1); }},
      {"a load's memory smaller than its file bytes", C::elf32,
       [](Bytes& b) { put(b, elf_program_header(b, 1) + 20, 4, 1); }},
      {"a load wrapping past 2^64", C::elf64,
       [](Bytes& b) { put(b, elf_program_header(b, 1) + 16, 8, ~std::uint64_t{0} - 0x10); }},
      {"loads out of file order", C::elf64,
       [](Bytes& b) { swap_bytes(b, elf_program_header(b, 1), elf_program_header(b, 1, 1), 56); }},
      {"PE e_lfanew past the end", C::pe64, [](Bytes& b) { put(b, 0x3C, 4, static_cast<std::uint32_t>(b.size())); }},
      {"PE e_lfanew near 2^32", C::pe32, [](Bytes& b) { put(b, 0x3C, 4, 0xFFFFFFFC); }},
      {"no PE signature", C::pe64, [](Bytes& b) { b[pe_header(b) + 1] = 'X'; }},
      {"PE32+ of ARM64", C::pe64, [](Bytes& b) { put(b, pe_header(b) + 4, 2, 0xAA64); }},
      {"PE32 claiming x86-64", C::pe32, [](Bytes& b) { put(b, pe_header(b) + 4, 2, 0x8664); }},
      {"no sections", C::pe64, [](Bytes& b) { put(b, pe_header(b) + 6, 2, 0); }},
      {"65,535 sections", C::pe32, [](Bytes& b) { put(b, pe_header(b) + 6, 2, 0xFFFF); }},
      {"section table cut off", C::pe64, [](Bytes& b) { b.resize(pe_sections(b) + 30); }},
      {"sections out of file order", C::pe32, [](Bytes& b) { swap_bytes(b, pe_sections(b), pe_sections(b) + 40, 40); }},
      {"no section with file bytes", C::pe32,
       [](Bytes& b) {
         for (std::size_t k = 0; k < get(b, pe_header(b) + 6, 2); ++k) put(b, pe_sections(b) + 40 * k + 20, 4, 0);
       }},
      // Tables too large or out of bounds are left out; the headers stand.
      {"relocation table of 2^48 bytes", C::elf64, [](Bytes& b) { set_dynamic64(b, 8, std::uint64_t{1} << 48); }, Left::neither},
      {"relocation entries of 65 bytes", C::elf64, [](Bytes& b) { set_dynamic64(b, 9, 65); }, Left::neither},
      {"relocation table at no loaded address", C::elf64, [](Bytes& b) { set_dynamic64(b, 7, 0x7FFF0000); }, Left::neither},
      {"dynamic section past the end", C::elf64,
       [](Bytes& b) { put(b, elf_program_header(b, 2) + 8, 8, ~std::uint64_t{0} - 4); }, Left::neither},
      {"base relocations of 4 GiB", C::pe64, [](Bytes& b) { put(b, pe_directory(b, 5) + 4, 4, 0xFFFFFFFF); }, Left::neither},
      {"base relocations at no loaded address", C::pe32, [](Bytes& b) { put(b, pe_directory(b, 5), 4, 0x7FFF0000); }, Left::neither},
      {"base relocation block of length 4", C::pe32,
       [](Bytes& b) {
         const std::uint64_t rva = get(b, pe_directory(b, 5), 4);
         for (std::size_t k = 0; k < get(b, pe_header(b) + 6, 2); ++k) {
           const std::size_t s = pe_sections(b) + 40 * k;
           if (rva >= get(b, s + 12, 4) && rva < get(b, s + 12, 4) + get(b, s + 8, 4))
             put(b, static_cast<std::size_t>(get(b, s + 20, 4) + rva - get(b, s + 12, 4)) + 4, 4, 4);
         }
       },
       Left::neither},
      {"relocations out of order", C::elf64,
       [](Bytes& b) {
         const auto table = static_cast<std::size_t>(get(b, dynamic64(b, 7), 8));  // loaded at its offset
         swap_bytes(b, table, table + static_cast<std::size_t>(get(b, dynamic64(b, 8), 8)) - 24, 24);
       },
       Left::table_only},
      {"exception table past the end", C::pe64,
       [](Bytes& b) {
         put(b, pe_directory(b, 3), 4, 0x1000);
         put(b, pe_directory(b, 3) + 4, 4, 12 * 50'000);
       },
       Left::locations_only},
  };
}

// A damaged file is read within its bounds: no view where the headers
// can't be trusted, and where only a table is out of bounds, the view
// without its locations, which predicts without reading past the file.
TEST(ProgramView, DamagedHeadersGiveNoViewAndDamagedTablesNoLocations) {
  std::map<Container, Bytes> programs;
  for (const Container c : kContainers) {
    programs[c] = testing::build_program(c, testing::sample_shape(40, 3));
    const Held h = held(*view_of(programs[c]));
    ASSERT_FALSE(h.absolute.empty()) << "damage to the tables would go unseen";
    ASSERT_EQ(h.table_fields.empty(), c == Container::pe64 || c == Container::pe32);
  }
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Bytes b = programs.at(d.base);
    d.change(b);
    const auto view = view_of(b);
    ASSERT_EQ(view.has_value(), d.left != Left::no_view);
    if (!view) continue;
    const Held h = held(*view);
    EXPECT_EQ(h.absolute.empty(), d.left == Left::neither || d.left == Left::table_only);
    EXPECT_EQ(h.table_fields.empty(), d.left != Left::table_only);
    const AddressMap map({{0, 64}});
    EXPECT_EQ(predict_whole(*view, map, b, 0, b.size()).size(), b.size());
  }
}

// Any byte of the headers changed: read without fault (the sanitizers'
// builds watch the reads), and a view it gives predicts the whole file.
TEST(ProgramView, AnyHeaderDamageIsReadWithinBounds) {
  std::mt19937 rng(5);
  for (const Container c : kContainers) {
    SCOPED_TRACE(testing::container_name(c));
    const Bytes original = testing::build_program(c, testing::sample_shape(8, 2));
    std::size_t views = 0;
    for (int round = 0; round < 1500; ++round) {
      Bytes b = original;
      for (int k = 0; k < 3; ++k) b[rng() % std::min<std::size_t>(b.size(), 1024)] = static_cast<std::uint8_t>(rng());
      const auto view = view_of(b);
      if (!view) continue;
      ++views;
      const Held h = held(*view);
      for (const Segment& s : h.segments) ASSERT_LE(s.offset + s.size, b.size());
      for (const std::uint32_t at : h.absolute) ASSERT_LE(at + h.width, b.size());
      for (const TableField& f : h.table_fields) ASSERT_LE(f.at + f.width, b.size());
      const AddressMap map({{0, -32}, {0x1000, 48}});
      predict_whole(*view, map, b, 0, b.size());
    }
    EXPECT_GT(views, 0u);
  }
}

}  // namespace
}  // namespace velmora::stream::code
