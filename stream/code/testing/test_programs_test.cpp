// The test programs read back through their own headers, as a program-aware
// diff reads them: every reference holds its target's address, every
// absolute address has its relocation (found through PT_DYNAMIC or the base
// relocation directory) and nothing else does, call opcodes occur only at
// the calls, and the release-like changes of a shape keep what a diff
// should find unchanged.
#include "stream/code/testing/test_programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace velmora::stream::code::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;


// Tells the x86-64 containers from the rest. The tests treat the others as 32-bit x86, so the
// answer picks both the header field widths and the opcodes to expect.
bool is_x64(Container c) { return c == Container::elf64 || c == Container::pe64; }
bool is_elf(Container c) { return c == Container::elf64 || c == Container::elf32; }

// Reads a little-endian number of `width` bytes, so 50 45 00 00 gives 0x4550. A read past the end
// records a test failure and returns 0 instead of touching memory outside the vector, which lets
// the header walks below carry on.
std::uint64_t read(const Bytes& b, std::size_t at, std::size_t width) {
  EXPECT_LE(at + width, b.size());
  if (at + width > b.size()) return 0;
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v |= std::uint64_t{b[at + k]} << (8 * k);
  return v;
}

// What a reader learns from a program's headers.
struct Region {
  std::size_t offset;
  std::uint64_t address;
  // For ELF this is the segment's size in the file, for PE the section's virtual size.
  std::size_t size;
};

struct Headers {
  std::vector<Region> regions;  // loaded parts of the file
  std::uint64_t entry = 0;
  std::size_t code_offset = 0, code_size = 0;  // the code section
  std::set<std::uint64_t> relocated;           // addresses of absolute fields
  std::vector<std::uint64_t> addends;          // RELA's, in table order

  // Translates a file offset into the address it is loaded at. Ranges are half open and the first
  // region that matches wins. An offset that no region covers gives nullopt, which callers turn
  // into a test failure.
  std::optional<std::uint64_t> address_of(std::size_t offset) const {
    for (const Region& r : regions) {
      if (offset >= r.offset && offset < r.offset + r.size) return r.address + (offset - r.offset);
    }
    return std::nullopt;
  }
  // The inverse of address_of, needed because the headers name the relocation tables by address
  // while the test holds only file bytes.
  std::optional<std::size_t> offset_of(std::uint64_t address) const {
    for (const Region& r : regions) {
      if (address >= r.address && address < r.address + r.size) return r.offset + (address - r.address);
    }
    return std::nullopt;
  }
};

// An ELF program: its loads (page-congruent), .text by name, and the
// RELATIVE relocations of the table DT_RELA or DT_REL names.
Headers read_elf(const Bytes& b, bool is64) {
  Headers h;
  // Addresses and offsets in ELF headers are one word wide, so most positions below follow from
  // `word`. For example, e_phoff lies at 24 + word: 32 in a 64-bit file, 28 in a 32-bit one.
  const std::size_t word = is64 ? 8 : 4;
  EXPECT_EQ(b[4], is64 ? 2 : 1);
  EXPECT_EQ(read(b, 16, 2), 3u);  // ET_DYN
  EXPECT_EQ(read(b, 18, 2), is64 ? 0x3Eu : 0x03u);
  h.entry = read(b, 24, word);
  const std::size_t phoff = read(b, 24 + word, word), shoff = read(b, 24 + 2 * word, word);
  // Three words (entry, phoff, shoff) and the 4-byte e_flags come before e_ehsize, which puts it
  // at 52 in a 64-bit file and at 40 in a 32-bit one. The counts and entry sizes after it are
  // 16-bit in both classes.
  const std::size_t at16 = 24 + 3 * word + 4;  // e_ehsize onwards
  const std::size_t phentsize = read(b, at16 + 2, 2), phnum = read(b, at16 + 4, 2);
  const std::size_t shentsize = read(b, at16 + 6, 2), shnum = read(b, at16 + 8, 2), shstrndx = read(b, at16 + 10, 2);
  std::optional<std::size_t> dynamic;
  for (std::size_t k = 0; k < phnum; ++k) {
    const std::size_t p = phoff + k * phentsize;
    const auto type = read(b, p, 4);
    // A 64-bit program header has its flags right after the type, a 32-bit one has them near the
    // end. The offset is therefore at 8 or at 4, and the two layouts need separate positions.
    const std::size_t offset = read(b, p + (is64 ? 8 : 4), word);
    const std::uint64_t address = read(b, p + (is64 ? 16 : 8), word);
    const std::size_t size = read(b, p + (is64 ? 32 : 16), word);
    // Type 1 is PT_LOAD. The loader maps whole pages, so the file offset and the address must
    // agree in their low 12 bits.
    if (type == 1) {
      EXPECT_EQ(offset % 0x1000, address % 0x1000) << "a load that is not page-congruent";
      h.regions.push_back({offset, address, size});
    }
    // Type 2 is PT_DYNAMIC. Its file offset is kept, so the dynamic table can be walked without an
    // address lookup.
    if (type == 2) dynamic = offset;
  }
  EXPECT_TRUE(dynamic.has_value());
  // The section that e_shstrndx names holds the section names. 8 + 2 * word is the place of
  // sh_offset in a section header (24 or 16), and sh_size follows one word later.
  const std::size_t names = read(b, shoff + shstrndx * shentsize + 8 + 2 * word, word);
  for (std::size_t k = 0; k < shnum; ++k) {
    const std::size_t s = shoff + k * shentsize;
    if (std::string(reinterpret_cast<const char*>(&b[names + read(b, s, 4)])) != ".text") continue;
    h.code_offset = read(b, s + 8 + 2 * word, word);
    h.code_size = read(b, s + 8 + 3 * word, word);
  }
  std::uint64_t table = 0, table_size = 0, entry_size = 0;
  // Dynamic entries are pairs of a tag and a value, and tag 0 (DT_NULL) ends the table. A table
  // without that end stops too, because read gives 0 past the last byte.
  for (std::size_t d = dynamic.value_or(0); dynamic && read(b, d, word) != 0; d += 2 * word) {
    const std::uint64_t tag = read(b, d, word), value = read(b, d + word, word);
    // 7, 8 and 9 are the address, total size and entry size of a RELA table (64-bit); 17, 18 and
    // 19 are the same for REL (32-bit).
    if (tag == (is64 ? 7u : 17u)) table = value;
    if (tag == (is64 ? 8u : 18u)) table_size = value;
    if (tag == (is64 ? 9u : 19u)) entry_size = value;
  }
  EXPECT_EQ(entry_size, is64 ? 24u : 8u);
  // DT_RELA and DT_REL give an address, so it goes through the loads collected above. This is why
  // the program headers are read first.
  const std::size_t table_at = h.offset_of(table).value_or(0);
  for (std::size_t e = 0; entry_size != 0 && e < table_size / entry_size; ++e) {
    const std::size_t at = table_at + e * entry_size;
    // Comparing the whole info word checks two things at once: the type is 8, which is RELATIVE on
    // both x86-64 and x86, and the symbol index in the upper bits is 0.
    EXPECT_EQ(read(b, at + word, word), 8u) << "not a RELATIVE relocation";
    h.relocated.insert(read(b, at, word));
    // Only RELA entries carry an addend. With REL the addend is the value already stored in the
    // relocated field, and the test compares that field directly.
    if (is64) h.addends.push_back(read(b, at + 16, 8));
  }
  return h;
}

// A PE program: its sections (file offsets and RVAs aligned), the code
// section, and the base relocation blocks the directory names.
Headers read_pe(const Bytes& b, bool is64) {
  Headers h;
  // The field at 0x3C leads to the PE signature. The optional header starts 24 bytes after that: 4
  // for the signature and 20 for the COFF header.
  const std::size_t pe = read(b, 0x3C, 4), optional = pe + 24;
  EXPECT_EQ(read(b, pe, 4), 0x4550u);
  EXPECT_EQ(read(b, pe + 4, 2), is64 ? 0x8664u : 0x014Cu);
  EXPECT_EQ(read(b, optional, 2), is64 ? 0x20Bu : 0x10Bu);
  // PE32 has an extra 4-byte field before the image base, so the base is at 28 and 4 bytes wide
  // there, but at 24 and 8 bytes wide in PE32+.
  const std::uint64_t base = read(b, optional + (is64 ? 24 : 28), is64 ? 8 : 4);
  EXPECT_EQ(base, is64 ? 0x140000000u : 0x400000u);
  // Section alignment in memory and in the file. The section loop below holds each RVA and raw
  // offset to the same two values.
  EXPECT_EQ(read(b, optional + 32, 4), 0x1000u);
  EXPECT_EQ(read(b, optional + 36, 4), 0x200u);
  h.entry = base + read(b, optional + 16, 4);
  // The data directories begin at 112 or 96, and each takes 8 bytes. Index 5 is the base
  // relocation directory.
  const std::size_t directory = optional + (is64 ? 112 : 96) + 5 * 8;
  // The section table follows the optional header, whose size is read from the COFF header rather
  // than assumed.
  const std::size_t sections = optional + read(b, pe + 20, 2);
  for (std::size_t k = 0; k < read(b, pe + 6, 2); ++k) {
    const std::size_t s = sections + 40 * k;
    const std::size_t raw_at = read(b, s + 20, 4), rva = read(b, s + 12, 4);
    EXPECT_EQ(raw_at % 0x200, 0u);
    EXPECT_EQ(rva % 0x1000, 0u);
    // Addresses in PE headers are relative to the image base. Adding the base here lets PE regions
    // be used just like ELF ones.
    h.regions.push_back({raw_at, base + rva, read(b, s + 8, 4)});
    if (read(b, s + 36, 4) & 0x20000000) {  // executable
      h.code_offset = raw_at;
      h.code_size = read(b, s + 8, 4);
    }
  }
  const std::uint64_t table = base + read(b, directory, 4), table_size = read(b, directory + 4, 4);
  const std::size_t table_at = h.offset_of(table).value_or(0);
  // Each block covers one page: the page's RVA, the block's size with its 8-byte header included,
  // then 16-bit entries up to that size.
  for (std::size_t block = 0; block < table_size;) {
    const std::uint64_t page = read(b, table_at + block, 4), size = read(b, table_at + block + 4, 4);
    EXPECT_EQ(size % 4, 0u);
    for (std::size_t e = 8; e < size; e += 2) {
      const std::uint64_t entry = read(b, table_at + block + e, 2);
      if (entry >> 12 == 0) continue;  // padding
      // The upper 4 bits are the type: 10 patches a 64-bit field, 3 a 32-bit one. The lower 12 are
      // the offset in the page, so entry 0xA018 in the block of page 0x3000 marks address base +
      // 0x3018.
      EXPECT_EQ(entry >> 12, is64 ? 10u : 3u);
      h.relocated.insert(base + page + (entry & 0xFFF));
    }
    // Steps by at least the header's 8 bytes, so a block that claims size 0 can't keep the loop
    // running forever.
    block += std::max<std::size_t>(size, 8);
  }
  return h;
}

Headers read_headers(Container c, const Bytes& b) { return is_elf(c) ? read_elf(b, is_x64(c)) : read_pe(b, is_x64(c)); }

// A function calling itself, and nothing else: no data, no absolute addresses.
ProgramShape lone_function() { return {{{1, 40, {{0, false, true}}, {}}}, {}}; }

struct NamedShape {
  std::string name;
  ProgramShape shape;
};

// Changed shapes go through the same checks as the plain sample, since a change that left a stale
// index behind would show up as a wrong reference. The lone function covers the case of no data
// and no relocations.
std::vector<NamedShape> shapes() {
  const ProgramShape sample = sample_shape(60, 3);
  return {{"sample", sample},
          {"inserted", with_function_inserted(sample, 7, 99)},
          {"removed", with_function_removed(sample, 2)},
          {"moved", with_function_moved(sample, 50, 1)},
          {"grown", with_data_grown(sample, 0, 301)},
          {"lone function", lone_function()}};
}

// Compares two accounts of the same program: the builder's map, in file offsets, and the headers,
// which say where those offsets are loaded and which fields are relocated.
TEST(TestPrograms, EveryReferenceHoldsItsTargetsAddressAndEveryAbsoluteOneItsRelocation) {
  for (const Container c : kContainers) {
    for (const NamedShape& s : shapes()) {
      SCOPED_TRACE(std::string(container_name(c)) + ", " + s.name);
      const Program p = build_mapped_program(c, s.shape);
      const Headers h = read_headers(c, p.bytes);
      EXPECT_EQ(h.entry, h.address_of(p.map.functions.front()));
      std::set<std::uint64_t> absolute;
      std::vector<std::uint64_t> values;
      for (const Reference& r : p.map.references) {
        const auto field = h.address_of(r.at), target = h.address_of(r.target);
        // Both lookups are dereferenced below, so a reference or target outside every region has
        // to stop the test here.
        ASSERT_TRUE(field && target);
        if (r.kind == Reference::Kind::relative) {
          // A relative field counts from its own end, 4 bytes after its start. A field at 0x1010
          // with target 0x1000 holds 0x1000 - 0x1014, cut to 32 bits: 0xFFFFFFEC.
          EXPECT_EQ(static_cast<std::uint32_t>(*target - (*field + 4)), read(p.bytes, r.at, 4)) << r.at;
          continue;
        }
        // In x86-64 programs an absolute field behind the code section is an 8-byte pointer. Every
        // other absolute field is read as 4 bytes.
        const std::size_t width = is_x64(c) && r.at >= h.code_offset + h.code_size ? 8 : 4;
        EXPECT_EQ(*target, read(p.bytes, r.at, width)) << r.at;
        absolute.insert(*field);
        values.push_back(*target);
      }
      // Equality of the sets checks both directions: no absolute field lacks a relocation, and no
      // relocation points at anything else.
      EXPECT_EQ(h.relocated, absolute);
      if (c == Container::elf64) {
        // These are vectors, so the order counts as well: the relocation table must list its
        // addends in the order of the map's absolute references.
        EXPECT_EQ(h.addends, values);
      }
      for (const std::size_t f : p.map.functions) {
        EXPECT_TRUE(f >= h.code_offset && f < h.code_offset + h.code_size);
        EXPECT_EQ(p.bytes[f], 0x55);  // push rbp
      }
    }
  }
}

// If code and data had the same distance between address and file offset, a reader that ignored
// the section layout would still find every target. Different distances make such a mistake
// visible.
TEST(TestPrograms, DataLiesFurtherInMemoryThanInTheFile) {
  for (const Container c : kContainers) {
    SCOPED_TRACE(container_name(c));
    const Program p = build_mapped_program(c, sample_shape(20, 1));
    const Headers h = read_headers(c, p.bytes);
    const std::size_t code = p.map.functions.front(), data = p.map.data_items.front();
    EXPECT_NE(h.address_of(code).value() - code, h.address_of(data).value() - data);
  }
}

// The opcodes a reference finder looks for occur, outside the references'
// own fields, only where a reference was placed: E8, E9 and 0F 8x before a
// call's field, 8B 05 and 8D 05 before a RIP-relative one (x86-64), A1
// before an absolute one in code (x86).
TEST(TestPrograms, ReferenceOpcodesOccurOnlyAtTheReferences) {
  for (const Container c : kContainers) {
    SCOPED_TRACE(container_name(c));
    const Program p = build_mapped_program(c, sample_shape(120, 5));
    const Headers h = read_headers(c, p.bytes);
    const std::set<std::size_t> functions(p.map.functions.begin(), p.map.functions.end());
    std::set<std::size_t> calls, data_refs, fields, found_calls, found_data_refs;
    for (const Reference& r : p.map.references) {
      // References behind the code section are pointers in data and have no opcode before them, so
      // they stay out of the comparison.
      if (r.at >= h.code_offset + h.code_size) continue;
      (functions.count(r.target) ? calls : data_refs).insert(r.at);
      // All four bytes of a field are left out of the scan, because an address can contain E8 or
      // any other opcode value by chance.
      for (std::size_t k = 0; k < 4; ++k) fields.insert(r.at + k);
    }
    for (std::size_t k = h.code_offset; k + 1 < h.code_offset + h.code_size; ++k) {
      if (fields.count(k)) continue;
      const std::uint8_t op = p.bytes[k], next = p.bytes[k + 1];
      // The found sets hold the position of the field, not of the opcode, to match r.at: one byte
      // on for E8 and E9, two for 0F 8x.
      if (op == 0xE8 || op == 0xE9) found_calls.insert(k + 1);
      if (op == 0x0F && (next & 0xF0) == 0x80) found_calls.insert(k + 2);
      // The 05 is a ModRM byte, which in 64-bit code means a 32-bit displacement from RIP. In
      // 32-bit code the same byte means an absolute address, so the scan there looks for A1
      // instead.
      if (is_x64(c) && (op == 0x8B || op == 0x8D) && next == 0x05) found_data_refs.insert(k + 2);
      if (!is_x64(c) && op == 0xA1) found_data_refs.insert(k + 1);
    }
    EXPECT_EQ(found_calls, calls);
    EXPECT_EQ(found_data_refs, data_refs);
    // Without these two checks, a sample with no references at all would pass the comparisons
    // above with empty sets.
    EXPECT_FALSE(calls.empty());
    EXPECT_FALSE(data_refs.empty());
  }
}

// A change of a shape, with where each old function went (nullopt: gone).
struct Change {
  std::string name;
  // `apply` and `new_index` must describe the same edit, as the tests take `new_index` for the
  // expected result. To add a change, write both by hand.
  std::function<ProgramShape(const ProgramShape&)> apply;
  std::function<std::optional<std::size_t>(std::size_t)> new_index;
};

// The indices suit a shape of 40 functions with at least two data items, so inserting at 40 means
// appending.
std::vector<Change> changes() {
  // An insertion at `at` pushes that function and all behind it one place on: with 21, function 20
  // stays and 21 becomes 22. With 40, none of the functions 0 to 39 moves.
  const auto shifted_from = [](std::size_t at) {
    return [at](std::size_t k) { return std::optional<std::size_t>(k >= at ? k + 1 : k); };
  };
  // A move shifts only the functions between its two places. Moving 3 to 30 turns 4 into 3 and 30
  // into 29 and leaves 31 alone; moving 30 to 3 turns 3 into 4 and 29 into 30.
  return {
      {"inserted first", [](const ProgramShape& s) { return with_function_inserted(s, 0, 11); }, shifted_from(0)},
      {"inserted amid", [](const ProgramShape& s) { return with_function_inserted(s, 21, 11); }, shifted_from(21)},
      {"inserted last", [](const ProgramShape& s) { return with_function_inserted(s, 40, 11); }, shifted_from(40)},
      {"removed", [](const ProgramShape& s) { return with_function_removed(s, 5); },
       [](std::size_t k) { return k == 5 ? std::nullopt : std::optional<std::size_t>(k > 5 ? k - 1 : k); }},
      {"moved forward", [](const ProgramShape& s) { return with_function_moved(s, 3, 30); },
       [](std::size_t k) { return std::optional<std::size_t>(k == 3 ? 30 : k > 3 && k <= 30 ? k - 1 : k); }},
      {"moved back", [](const ProgramShape& s) { return with_function_moved(s, 30, 3); },
       [](std::size_t k) { return std::optional<std::size_t>(k == 30 ? 3 : k >= 3 && k < 30 ? k + 1 : k); }},
      {"data grown", [](const ProgramShape& s) { return with_data_grown(s, 1, 77); },
       [](std::size_t k) { return std::optional<std::size_t>(k); }},
  };
}

// What a function's references name, by seed: the same after a change
// unless they named a removed function.
std::vector<std::uint32_t> callee_seeds(const ProgramShape& s, const Function& f) {
  // Indices shift when the list changes, but a function keeps its seed, so seeds can be compared
  // across shapes. The order of the calls is kept and compared too.
  std::vector<std::uint32_t> seeds;
  for (const Call& call : f.calls) seeds.push_back(s.functions[call.callee].seed);
  return seeds;
}

TEST(TestPrograms, ChangesKeepEveryReferenceOnTheSameFunction) {
  const ProgramShape old = sample_shape(40, 8);
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    const ProgramShape neu = change.apply(old);
    // Seeds of the functions the change removes. References to them are expected to vanish, while
    // all others must stay.
    std::set<std::uint32_t> gone;
    for (std::size_t k = 0; k < old.functions.size(); ++k) {
      if (!change.new_index(k)) gone.insert(old.functions[k].seed);
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < old.functions.size(); ++k) {
      const auto at = change.new_index(k);
      if (!at) continue;
      ++kept;
      // Stops at the first misplaced function, since comparing the calls of two different
      // functions would only add noise.
      ASSERT_EQ(neu.functions[*at].seed, old.functions[k].seed);
      std::vector<std::uint32_t> expected = callee_seeds(old, old.functions[k]);
      std::erase_if(expected, [&](std::uint32_t seed) { return gone.count(seed) != 0; });
      EXPECT_EQ(callee_seeds(neu, neu.functions[*at]), expected) << k;
    }
    // Catches extra functions that the loop over the old ones can't see: 40 become 41 after an
    // insertion, 39 after the removal, and stay 40 otherwise.
    EXPECT_EQ(neu.functions.size(), kept + (change.name.starts_with("inserted") ? 1 : 0));
    for (std::size_t k = 0; k < old.data.size(); ++k) {
      std::vector<std::uint32_t> expected, pointed;
      // The same rule for pointers in data: those to a removed function are dropped, the rest keep
      // their order. Data items themselves keep their index in every change.
      for (const std::size_t f : old.data[k].pointers_to_functions) {
        if (!gone.count(old.functions[f].seed)) expected.push_back(old.functions[f].seed);
      }
      for (const std::size_t f : neu.data[k].pointers_to_functions) pointed.push_back(neu.functions[f].seed);
      EXPECT_EQ(pointed, expected) << k;
    }
  }
  // The new function has no old counterpart, so the loop above doesn't look at it. It must take
  // the given seed and make calls of its own.
  const ProgramShape inserted = with_function_inserted(old, 21, 11);
  EXPECT_EQ(inserted.functions[21].seed, 11u);
  EXPECT_FALSE(inserted.functions[21].calls.empty());
  EXPECT_EQ(with_data_grown(old, 1, 77).data[1].size, old.data[1].size + 77);
}

// A function's bytes, its padding included, with its references' fields
// zeroed: what stays the same when only addresses change.
Bytes masked_function(const Program& p, std::size_t k, std::size_t code_end) {
  const std::size_t from = p.map.functions[k];
  // A function reaches to the start of the next one, which brings in the padding between them. The
  // last one has no successor and ends with the code section.
  const std::size_t to = k + 1 < p.map.functions.size() ? p.map.functions[k + 1] : code_end;
  Bytes bytes(p.bytes.begin() + static_cast<std::ptrdiff_t>(from), p.bytes.begin() + static_cast<std::ptrdiff_t>(to));
  for (const Reference& r : p.map.references) {
    // References in code have 4-byte fields in both instruction sets, so a fixed width is enough
    // here.
    if (r.at >= from && r.at < to) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(r.at - from), 4, 0);
  }
  return bytes;
}

TEST(TestPrograms, ChangesLeaveOtherFunctionsTheSameButForTheirReferences) {
  const ProgramShape old = sample_shape(40, 8);
  // One 64-bit ELF and one 32-bit PE program cover both instruction sets and both file formats.
  for (const Container c : {Container::elf64, Container::pe32}) {
    const Program before = build_mapped_program(c, old);
    const Headers h = read_headers(c, before.bytes);
    for (const Change& change : changes()) {
      SCOPED_TRACE(std::string(container_name(c)) + ", " + change.name);
      const ProgramShape neu = change.apply(old);
      const Program after = build_mapped_program(c, neu);
      const Headers h_after = read_headers(c, after.bytes);
      std::size_t same = 0;
      for (std::size_t k = 0; k < old.functions.size(); ++k) {
        const auto at = change.new_index(k);
        // A function that called the removed one has lost a call, so its code may differ by more
        // than addresses and is left out.
        if (!at || neu.functions[*at].calls.size() != old.functions[k].calls.size()) continue;
        const bool last_before = k + 1 == old.functions.size(), last_after = *at + 1 == neu.functions.size();
        // With "inserted last", old function 39 stops being the last and gains padding, so its
        // bytes can't be compared.
        if (last_before != last_after) continue;  // no padding behind the last function
        EXPECT_EQ(masked_function(before, k, h.code_offset + h.code_size),
                  masked_function(after, *at, h_after.code_offset + h_after.code_size))
            << k;
        ++same;
      }
      // Guards against the skips above: at least 20 of the 40 functions must really have been
      // compared.
      EXPECT_GE(same, old.functions.size() / 2);
    }
  }
}

TEST(TestPrograms, SampleShapesAreDeterministicWithRealisticSizeAndCallDensity) {
  // The same count and seed must give identical bytes, while another seed must give different
  // ones.
  EXPECT_EQ(build_program(Container::elf64, sample_shape(200, 4)), build_program(Container::elf64, sample_shape(200, 4)));
  EXPECT_NE(build_program(Container::elf64, sample_shape(200, 4)), build_program(Container::elf64, sample_shape(200, 5)));
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    const ProgramShape shape = sample_shape(200, seed);
    std::size_t calls = 0;
    for (const Function& f : shape.functions) calls += f.calls.size();
    for (const Container c : kContainers) {
      SCOPED_TRACE(std::string(container_name(c)) + ", seed " + std::to_string(seed));
      const Bytes b = build_program(c, shape);
      // The bounds are 20 KiB and 60 KiB for 200 functions.
      EXPECT_GE(b.size(), 20u << 10);
      EXPECT_LE(b.size(), 60u << 10);
      const std::size_t code_size = read_headers(c, b).code_size;
      // Holds the average to between 20 and 40 code bytes per call, so 1000 calls would need 20000
      // to 40000 bytes of code.
      EXPECT_GE(code_size, 20 * calls);
      EXPECT_LE(code_size, 40 * calls);
    }
  }
}

TEST(TestPrograms, ShapesThatCannotBeBuiltOrChangedAreRefused) {
  const ProgramShape one = lone_function();
  // Each copy gets a single defect, so a throw can be traced to it. The only function has index 0
  // and there is no data, so callee 1, data item 0 and pointee 1 name nothing.
  ProgramShape smallest = one, too_small = one, missing_callee = one, missing_item = one, missing_pointee = one;
  too_small.functions[0].size = kMinFunctionSize - 1;
  missing_callee.functions[0].calls.push_back({1});
  missing_item.functions[0].data_refs.push_back(0);
  missing_pointee.data.push_back({1, 8, {1}});
  for (const Container c : kContainers) {
    // The exception type tells the cases apart: invalid_argument for a shape with no functions or
    // a function too small, out_of_range for an index that names nothing.
    EXPECT_THROW(build_program(c, {}), std::invalid_argument);
    EXPECT_THROW(build_program(c, too_small), std::invalid_argument);
    EXPECT_THROW(build_program(c, missing_callee), std::out_of_range);
    EXPECT_THROW(build_program(c, missing_item), std::out_of_range);
    EXPECT_THROW(build_program(c, missing_pointee), std::out_of_range);
  }
  smallest.functions[0].size = kMinFunctionSize;
  // The limit itself is allowed, and it leaves room for the function's call to itself.
  EXPECT_NO_THROW(build_program(Container::elf32, smallest));
  EXPECT_THROW(sample_shape(0, 1), std::invalid_argument);
  // Position 1 would append and is valid, so 2 is the first bad place for an insertion. A removal
  // needs an existing function, so there 1 is already too far.
  EXPECT_THROW(with_function_inserted(one, 2, 1), std::out_of_range);
  EXPECT_THROW(with_function_removed(one, 1), std::out_of_range);
  // Index 0 exists, but removing it would leave a shape with no functions, hence the other
  // exception type.
  EXPECT_THROW(with_function_removed(one, 0), std::invalid_argument);
  EXPECT_THROW(with_function_moved(one, 0, 1), std::out_of_range);
  EXPECT_THROW(with_data_grown(one, 0, 1), std::out_of_range);
}

}  // namespace
}  // namespace velmora::stream::code::testing
