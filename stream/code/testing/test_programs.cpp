#include "stream/code/testing/test_programs.h"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::stream::code::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// `n` rounded up to a multiple of `alignment` (> 0).
std::size_t align_up(std::size_t n, std::size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// Writes the low `width` bytes of `value` at `at`, little-endian; `b` holds them already.
void put(Bytes& b, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t k = 0; k < width; ++k) b[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Writes little-endian fields one after another into bytes already there,
// from `at`; a word is 8 bytes in a 64-bit container, else 4.
class FieldWriter {
 public:
  FieldWriter(Bytes& bytes, std::size_t at, bool wide) : bytes_(bytes), at_(at), word_(wide ? 8 : 4) {}
  void u8(std::uint64_t v) { field(v, 1); }
  void u16(std::uint64_t v) { field(v, 2); }
  void u32(std::uint64_t v) { field(v, 4); }
  void u64(std::uint64_t v) { field(v, 8); }
  void word(std::uint64_t v) { field(v, word_); }
  // `name` in a field of `width` bytes (at least its length), zero-padded.
  void text(std::string_view name, std::size_t width) {
    std::copy(name.begin(), name.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += width;
  }

 private:
  void field(std::uint64_t v, std::size_t width) {
    put(bytes_, at_, v, width);
    at_ += width;
  }
  Bytes& bytes_;
  std::size_t at_;
  std::size_t word_;
};

// ---- Code

using Instruction = Bytes;

constexpr std::size_t kFunctionAlignment = 16;
constexpr std::uint8_t kInt3 = 0xCC;
constexpr std::uint8_t kRexW = 0x48;
// eax, ecx, edx, ebx, esi, edi: never ebp as a ModRM reg field, whose
// register forms would be E8/E9, nor esp.
constexpr std::array<std::uint8_t, 6> kRegisters = {0, 1, 2, 3, 6, 7};
// Register-to-register operations: mov, add, sub, xor, and, or, test, cmp.
constexpr std::array<std::uint8_t, 8> kRegisterOps = {0x89, 0x01, 0x29, 0x31, 0x21, 0x09, 0x85, 0x39};
// Frame and structure offsets: [rbp-16] .. [rbx+32].
constexpr std::array<std::uint8_t, 8> kDisplacements = {0x08, 0x10, 0x18, 0x20, 0xF0, 0xF4, 0xF8, 0xFC};
// Bases of memory operands with an 8-bit displacement: rbx, rbp, rsi.
constexpr std::array<std::uint8_t, 3> kBases = {3, 5, 6};
// The 83 and C1 groups' operations without E8/E9 among their ModRM bytes:
// add, or, and, cmp; shl, sar.
constexpr std::array<std::uint8_t, 4> kImmediateOps = {0, 1, 4, 7};
constexpr std::array<std::uint8_t, 2> kShiftOps = {4, 7};

// Draws a function's plain instructions from the vocabulary, the same ones
// for the same seed. Immediates are below 0x80 and never 0x0F, and the
// opcodes, ModRM bytes and displacements are chosen from the lists above:
// no E8, E9 or 0F, no 8B or 8D followed by 05 (RIP-relative or absolute
// disp32), and no A1.
class InstructionSource {
 public:
  InstructionSource(std::uint32_t seed, bool x64) : rng_(seed), x64_(x64) {}

  // An instruction of at most `room` bytes (room >= 1).
  Instruction next(std::size_t room) {
    Instruction i = drawn();
    if (i.size() <= room) return i;
    if (room >= 2) return {pick(kRegisterOps), register_modrm()};
    return {0x90};
  }

 private:
  // An instruction of the vocabulary, 1 to 5 bytes.
  Instruction drawn() {
    const std::uint32_t kind = rng_() % 16;
    if (kind < 5) return widened({pick(kRegisterOps), register_modrm()});
    if (kind < 8) return widened({0x8B, memory_modrm(), pick(kDisplacements)});  // load
    if (kind < 10) return widened({0x89, memory_modrm(), pick(kDisplacements)});  // store
    if (kind < 12) return widened({0x83, group_modrm(kImmediateOps), immediate()});
    if (kind < 13) return widened({0x8D, memory_modrm(), pick(kDisplacements)});  // lea
    if (kind < 14) return {static_cast<std::uint8_t>(0xB8 + pick(kRegisters)), immediate(), immediate(), 0, 0};
    if (kind < 15) return widened({0xC1, group_modrm(kShiftOps), static_cast<std::uint8_t>(1 + rng_() % 7)});
    return {static_cast<std::uint8_t>((rng_() % 2 ? 0x50 : 0x58) + rng_() % 4)};  // push, pop
  }

  // The parts of an instruction, each drawn from its list above.
  template <std::size_t N>
  std::uint8_t pick(const std::array<std::uint8_t, N>& from) { return from[rng_() % N]; }
  std::uint8_t register_modrm() { return static_cast<std::uint8_t>(0xC0 | pick(kRegisters) << 3 | pick(kRegisters)); }
  std::uint8_t memory_modrm() { return static_cast<std::uint8_t>(0x40 | pick(kRegisters) << 3 | pick(kBases)); }
  template <std::size_t N>
  std::uint8_t group_modrm(const std::array<std::uint8_t, N>& ops) {
    return static_cast<std::uint8_t>(0xC0 | pick(ops) << 3 | pick(kRegisters));
  }
  std::uint8_t immediate() {
    const auto v = static_cast<std::uint8_t>(rng_() % 0x80);
    return v == 0x0F ? 0x0E : v;
  }
  // On x86-64, half the operations are on 64-bit registers.
  Instruction widened(Instruction i) {
    if (x64_ && rng_() % 2) i.insert(i.begin(), kRexW);
    return i;
  }

  std::mt19937 rng_;
  bool x64_;
};

// A function's plain instructions, `size` bytes: push rbp; mov rbp,rsp;
// the body; pop rbp; ret.
std::vector<Instruction> plain_instructions(const Function& f, bool x64) {
  std::vector<Instruction> out{{0x55}, x64 ? Instruction{kRexW, 0x89, 0xE5} : Instruction{0x89, 0xE5}};
  std::size_t room = f.size - out[0].size() - out[1].size() - 2;
  InstructionSource source(f.seed, x64);
  while (room > 0) {
    out.push_back(source.next(room));
    room -= out.back().size();
  }
  out.push_back({0x5D});
  out.push_back({0xC3});
  return out;
}

// A field in the code or data section to fill in once addresses are known.
struct Fixup {
  bool in_data;
  std::size_t at;  // within its section
  bool to_function;
  std::size_t index;  // of the function or data item
  Reference::Kind kind;
  std::size_t width;
};

// A reference placed between two of a function's plain instructions.
struct Site {
  std::size_t before;  // the instruction it precedes
  Instruction opcode;  // the bytes before its field
  bool to_function;
  std::size_t index;
  Reference::Kind kind;
};

// The bytes of `call` before its rel32.
Instruction call_opcode(const Call& call) {
  if (call.jump) return {0xE9};
  if (call.conditional) return {0x0F, 0x84};
  return {0xE8};
}

// The plain instruction the `k`-th of `count` references goes before: the
// references spread evenly between the frame's setup (the first two
// instructions) and its teardown (the last two); `half` puts them halfway
// between those points, so that data references fall between calls.
std::size_t spread(std::size_t k, std::size_t count, std::size_t instructions, bool half) {
  const std::size_t gaps = instructions - 4;  // the boundaries allowed are 2 .. instructions - 2
  return 2 + (2 * k + (half ? 1 : 2)) * gaps / (2 * count + 2);
}

// Where `f`'s references go among its `instructions` plain ones, in order.
std::vector<Site> reference_sites(const Function& f, std::size_t instructions, bool x64) {
  std::vector<Site> sites;
  for (std::size_t k = 0; k < f.calls.size(); ++k) {
    sites.push_back({spread(k, f.calls.size(), instructions, false), call_opcode(f.calls[k]), true, f.calls[k].callee,
                     Reference::Kind::relative});
  }
  for (std::size_t k = 0; k < f.data_refs.size(); ++k) {
    const std::size_t before = spread(k, f.data_refs.size(), instructions, true);
    if (x64) {
      // lea rax,[rip+d] and mov rax,[rip+d] in turn
      const std::uint8_t op = k % 2 ? 0x8B : 0x8D;
      sites.push_back({before, {kRexW, op, 0x05}, false, f.data_refs[k], Reference::Kind::relative});
    } else {
      sites.push_back({before, {0xA1}, false, f.data_refs[k], Reference::Kind::absolute});  // mov eax,[abs32]
    }
  }
  std::stable_sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.before < b.before; });
  return sites;
}

// The program's code and data sections, with the fields still to fill.
struct Contents {
  Bytes code;
  Bytes data;
  std::vector<std::size_t> function_at;
  std::vector<std::size_t> item_at;
  std::vector<Fixup> fixups;  // code's in order, then data's in order
};

// Appends `f` to the code at the next 16-byte boundary, int3 between, with
// a fixup for each of its references.
void append_function(Contents& c, const Function& f, bool x64) {
  c.code.resize(align_up(c.code.size(), kFunctionAlignment), kInt3);
  c.function_at.push_back(c.code.size());
  const std::vector<Instruction> plain = plain_instructions(f, x64);
  const std::vector<Site> sites = reference_sites(f, plain.size(), x64);
  auto site = sites.begin();
  for (std::size_t k = 0; k < plain.size(); ++k) {
    for (; site != sites.end() && site->before == k; ++site) {
      c.code.insert(c.code.end(), site->opcode.begin(), site->opcode.end());
      c.fixups.push_back({false, c.code.size(), site->to_function, site->index, site->kind, 4});
      c.code.resize(c.code.size() + 4);
    }
    c.code.insert(c.code.end(), plain[k].begin(), plain[k].end());
  }
}

// Data as programs hold it: small counts and flags, text, and zeros.
Bytes data_filler(std::uint32_t seed, std::size_t size) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const std::uint32_t kind = rng() % 4;
    if (kind == 0) {
      out.insert(out.end(), {static_cast<std::uint8_t>(rng() % 200), 0, 0, 0});
    } else if (kind == 1) {
      for (std::uint32_t n = 3 + rng() % 10; n > 0; --n) out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
      out.push_back(0);
    } else if (kind == 2) {
      out.insert(out.end(), 4 + rng() % 8, std::uint8_t{0});
    } else {
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  out.resize(size);
  return out;
}

// Appends `item` to the data at the next pointer boundary, zeros between,
// with a fixup for each of its pointers.
void append_item(Contents& c, const DataItem& item, std::size_t pointer_size) {
  c.data.resize(align_up(c.data.size(), pointer_size), 0);
  c.item_at.push_back(c.data.size());
  const Bytes filler = data_filler(item.seed, item.size);
  c.data.insert(c.data.end(), filler.begin(), filler.end());
  c.data.resize(align_up(c.data.size(), pointer_size), 0);
  for (const std::size_t function : item.pointers_to_functions) {
    c.fixups.push_back({true, c.data.size(), true, function, Reference::Kind::absolute, pointer_size});
    c.data.resize(c.data.size() + pointer_size);
  }
}

// Throws as build_program() does for a shape it cannot build.
void check_shape(const ProgramShape& shape) {
  if (shape.functions.empty()) throw std::invalid_argument("a program needs a function");
  const auto check = [](std::size_t index, std::size_t count, const char* what) {
    if (index >= count) throw std::out_of_range(std::string("a reference to a missing ") + what);
  };
  for (const Function& f : shape.functions) {
    if (f.size < kMinFunctionSize) throw std::invalid_argument("a function smaller than its frame's setup");
    for (const Call& call : f.calls) check(call.callee, shape.functions.size(), "function");
    for (const std::size_t k : f.data_refs) check(k, shape.data.size(), "data item");
  }
  for (const DataItem& item : shape.data) {
    for (const std::size_t k : item.pointers_to_functions) check(k, shape.functions.size(), "function");
  }
}

// The sections of `shape`, its addresses still to fill; throws as check_shape().
Contents contents_of(const ProgramShape& shape, bool x64) {
  check_shape(shape);
  Contents c;
  for (const Function& f : shape.functions) append_function(c, f, x64);
  for (const DataItem& item : shape.data) append_item(c, item, x64 ? 8 : 4);
  return c;
}

// Where the sections went: their file offsets and addresses.
struct Placement {
  std::size_t code_offset;
  std::uint64_t code_address;
  std::size_t data_offset;
  std::uint64_t data_address;
};

// An absolute address in the program: where it lies and what it holds.
struct AbsoluteField {
  std::uint64_t address;
  std::uint64_t value;
};

// Fills in every field of `c` for `p`, records the references in `map`,
// and returns the absolute fields, in order of address.
std::vector<AbsoluteField> resolve(Contents& c, const Placement& p, ProgramMap& map) {
  for (const std::size_t at : c.function_at) map.functions.push_back(p.code_offset + at);
  for (const std::size_t at : c.item_at) map.data_items.push_back(p.data_offset + at);
  std::vector<AbsoluteField> absolute;
  for (const Fixup& f : c.fixups) {
    const std::uint64_t target = f.to_function ? p.code_address + c.function_at[f.index]
                                               : p.data_address + c.item_at[f.index];
    const std::uint64_t field = (f.in_data ? p.data_address : p.code_address) + f.at;
    Bytes& section = f.in_data ? c.data : c.code;
    if (f.kind == Reference::Kind::relative) {
      put(section, f.at, target - (field + 4), 4);
    } else {
      put(section, f.at, target, f.width);
      absolute.push_back({field, target});
    }
    const std::size_t target_offset = f.to_function ? map.functions[f.index] : map.data_items[f.index];
    map.references.push_back({(f.in_data ? p.data_offset : p.code_offset) + f.at, target_offset, f.kind});
  }
  return absolute;
}

// Whether the code holds absolute addresses (x86 data references).
bool has_absolute_code(const Contents& c) {
  return std::any_of(c.fixups.begin(), c.fixups.end(),
                     [](const Fixup& f) { return !f.in_data && f.kind == Reference::Kind::absolute; });
}

// The absolute fields: one relocation each.
std::size_t absolute_count(const Contents& c) {
  return static_cast<std::size_t>(std::count_if(c.fixups.begin(), c.fixups.end(),
                                                [](const Fixup& f) { return f.kind == Reference::Kind::absolute; }));
}

// Copies `part` over `b` from `at`; `b` holds it already.
void copy_into(Bytes& b, std::size_t at, const Bytes& part) {
  std::copy(part.begin(), part.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// An ELF string table: an empty name first, then the names added, each
// ending in a zero.
class StringTable {
 public:
  // Adds `name`; returns its offset.
  std::uint32_t add(std::string_view name) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0);
    return at;
  }
  // The table as the file holds it.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_{0};
};

// ---- ELF

// The writable segment lies this much further in memory than in the file,
// as in a linker's layout that starts it on a page of its own while the
// file goes on without a gap; page-congruent all the same.
constexpr std::uint64_t kElfDataShift = 0x1000;
constexpr std::uint64_t kElfPage = 0x1000;
constexpr std::size_t kElfSegments = 4;  // two loads, the dynamic section, the stack's flags

// The section headers, in order.
enum ElfSection : std::uint16_t {
  elf_null,
  elf_dynsym,
  elf_dynstr,
  elf_relocations,
  elf_text,
  elf_dynamic,
  elf_data,
  elf_shstrtab,
  elf_section_count
};

// The section header string table and each section's name in it.
struct ElfNames {
  StringTable table;
  std::array<std::uint32_t, elf_section_count> of{};
};

// The names of a 64-bit (.rela.dyn) or 32-bit (.rel.dyn) program's sections.
ElfNames elf_names(bool is64) {
  ElfNames names;
  const std::array<std::string_view, elf_section_count> text = {
      "", ".dynsym", ".dynstr", is64 ? ".rela.dyn" : ".rel.dyn", ".text", ".dynamic", ".data", ".shstrtab"};
  for (std::size_t k = 1; k < elf_section_count; ++k) names.of[k] = names.table.add(text[k]);
  return names;
}

// Where an ELF program's parts lie in the file, and the sizes of its
// structures. The read-only segment is mapped where the file is (addresses
// equal offsets), the writable one from dynamic_at, kElfDataShift further.
struct ElfLayout {
  bool is64;
  std::size_t word, ehsize, phentsize, shentsize, symsize, relent, dynent;
  std::size_t dynsym_at, dynstr_at, rel_at, rel_size, text_at, text_end, dynamic_at, dynamic_size, data_at, data_end;
  std::size_t shstrtab_at, shoff, size;
};

// The layout of `c`'s program: headers, .dynsym, .dynstr, the relocations
// and .text; .dynamic of `dynamic_entries` and .data; then the section
// names (`names_size` bytes) and the section headers.
ElfLayout elf_layout(const Contents& c, bool is64, std::size_t dynamic_entries, std::size_t names_size) {
  ElfLayout l{};
  l.is64 = is64;
  l.word = is64 ? 8 : 4;
  l.ehsize = is64 ? 64 : 52;
  l.phentsize = is64 ? 56 : 32;
  l.shentsize = is64 ? 64 : 40;
  l.symsize = is64 ? 24 : 16;
  l.relent = is64 ? 24 : 8;
  l.dynent = 2 * l.word;
  l.dynsym_at = align_up(l.ehsize + kElfSegments * l.phentsize, l.word);
  l.dynstr_at = l.dynsym_at + l.symsize;  // an empty string alone
  l.rel_at = align_up(l.dynstr_at + 1, l.word);
  l.rel_size = absolute_count(c) * l.relent;
  l.text_at = align_up(l.rel_at + l.rel_size, kFunctionAlignment);
  l.text_end = l.text_at + c.code.size();
  l.dynamic_at = align_up(l.text_end, l.word);
  l.dynamic_size = dynamic_entries * l.dynent;
  l.data_at = align_up(l.dynamic_at + l.dynamic_size, 16);
  l.data_end = l.data_at + c.data.size();
  l.shstrtab_at = l.data_end;
  l.shoff = align_up(l.shstrtab_at + names_size, l.word);
  l.size = l.shoff + elf_section_count * l.shentsize;
  return l;
}

// Writes the ELF header of a shared object starting at `entry`.
void write_elf_header(Bytes& b, const ElfLayout& l, std::uint64_t entry) {
  const std::array<std::uint8_t, 7> ident = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(l.is64 ? 2 : 1), 1, 1};
  std::copy(ident.begin(), ident.end(), b.begin());
  FieldWriter w(b, 16, l.is64);
  w.u16(3);                     // ET_DYN
  w.u16(l.is64 ? 0x3E : 0x03);  // x86-64, i386
  w.u32(1);
  w.word(entry);
  w.word(l.ehsize);  // the program headers right behind
  w.word(l.shoff);
  w.u32(0);
  w.u16(l.ehsize);
  w.u16(l.phentsize);
  w.u16(kElfSegments);
  w.u16(l.shentsize);
  w.u16(elf_section_count);
  w.u16(elf_shstrtab);
}

// A program header's values (file and memory sizes alike).
struct ElfSegment {
  std::uint32_t type, flags;
  std::uint64_t offset, address, size, align;
};

// Writes program header `k`.
void write_elf_segment(Bytes& b, const ElfLayout& l, std::size_t k, const ElfSegment& s) {
  FieldWriter w(b, l.ehsize + k * l.phentsize, l.is64);
  w.u32(s.type);
  if (l.is64) w.u32(s.flags);  // Elf64 keeps the flags second, Elf32 second to last
  w.word(s.offset);
  w.word(s.address);
  w.word(s.address);
  w.word(s.size);
  w.word(s.size);
  if (!l.is64) w.u32(s.flags);
  w.word(s.align);
}

// Writes the program headers: the read-only and executable load from the
// file's start, the writable load, the dynamic section, a stack that is
// not executable.
void write_elf_segments(Bytes& b, const ElfLayout& l) {
  constexpr std::uint32_t load = 1, dynamic_segment = 2, stack = 0x6474E551;
  constexpr std::uint32_t rx = 5, rw = 6;
  const std::uint64_t rw_address = l.dynamic_at + kElfDataShift;
  write_elf_segment(b, l, 0, {load, rx, 0, 0, l.text_end, kElfPage});
  write_elf_segment(b, l, 1, {load, rw, l.dynamic_at, rw_address, l.data_end - l.dynamic_at, kElfPage});
  write_elf_segment(b, l, 2, {dynamic_segment, rw, l.dynamic_at, rw_address, l.dynamic_size, l.word});
  write_elf_segment(b, l, 3, {stack, rw, 0, 0, 0, 16});
}

// A section header's values.
struct ElfSectionHeader {
  std::uint32_t name, type;
  std::uint64_t flags, address, offset, size;
  std::uint32_t link, info;
  std::uint64_t align, entsize;
};

// Writes the header of section `s`.
void write_elf_section(Bytes& b, const ElfLayout& l, ElfSection s, const ElfSectionHeader& h) {
  FieldWriter w(b, l.shoff + std::size_t{s} * l.shentsize, l.is64);
  w.u32(h.name);
  w.u32(h.type);
  w.word(h.flags);
  w.word(h.address);
  w.word(h.offset);
  w.word(h.size);
  w.u32(h.link);
  w.u32(h.info);
  w.word(h.align);
  w.word(h.entsize);
}

// Writes the section headers (the null one stays zero).
void write_elf_sections(Bytes& b, const ElfLayout& l, const ElfNames& names, std::size_t code_size,
                        std::size_t data_size) {
  constexpr std::uint32_t progbits = 1, strtab = 3, rela = 4, dynamic = 6, rel = 9, dynsym = 11;
  constexpr std::uint64_t write = 1, alloc = 2, exec = 4;
  const auto section = [&](ElfSection s, ElfSectionHeader h) {
    h.name = names.of[s];
    write_elf_section(b, l, s, h);
  };
  section(elf_dynsym, {0, dynsym, alloc, l.dynsym_at, l.dynsym_at, l.symsize, elf_dynstr, 1, l.word, l.symsize});
  section(elf_dynstr, {0, strtab, alloc, l.dynstr_at, l.dynstr_at, 1, 0, 0, 1, 0});
  section(elf_relocations,
          {0, l.is64 ? rela : rel, alloc, l.rel_at, l.rel_at, l.rel_size, elf_dynsym, 0, l.word, l.relent});
  section(elf_text, {0, progbits, alloc | exec, l.text_at, l.text_at, code_size, 0, 0, kFunctionAlignment, 0});
  section(elf_dynamic, {0, dynamic, write | alloc, l.dynamic_at + kElfDataShift, l.dynamic_at, l.dynamic_size,
                        elf_dynstr, 0, l.word, l.dynent});
  section(elf_data, {0, progbits, write | alloc, l.data_at + kElfDataShift, l.data_at, data_size, 0, 0, 16, 0});
  section(elf_shstrtab, {0, strtab, 0, 0, l.shstrtab_at, names.table.bytes().size(), 0, 0, 1, 0});
}

// A dynamic section's entry: a DT_ tag and its value.
struct ElfDynamicEntry {
  std::uint64_t tag, value;
};

// The dynamic section: the relocation table (RELA on x86-64, REL on x86)
// with its count of RELATIVE entries, the symbol and string tables a
// dynamic section always names, DT_TEXTREL for relocations in code, and
// the closing DT_NULL.
std::vector<ElfDynamicEntry> elf_dynamic_entries(const ElfLayout& l, std::size_t relocation_count, bool textrel) {
  constexpr std::uint64_t strtab = 5, symtab = 6, strsz = 10, syment = 11, textrel_tag = 22;
  std::vector<ElfDynamicEntry> entries;
  if (l.is64) {
    entries = {{7, l.rel_at}, {8, l.rel_size}, {9, l.relent}, {0x6FFFFFF9, relocation_count}};
  } else {
    entries = {{17, l.rel_at}, {18, l.rel_size}, {19, l.relent}, {0x6FFFFFFA, relocation_count}};
  }
  entries.insert(entries.end(), {{symtab, l.dynsym_at}, {syment, l.symsize}, {strtab, l.dynstr_at}, {strsz, 1}});
  if (textrel) entries.push_back({textrel_tag, 0});  // code holds absolute addresses too
  entries.push_back({0, 0});
  return entries;
}

constexpr std::size_t kElfDynamicEntries = 9;  // elf_dynamic_entries() but DT_TEXTREL

// Writes the dynamic section's `entries`.
void write_elf_dynamic(Bytes& b, const ElfLayout& l, const std::vector<ElfDynamicEntry>& entries) {
  FieldWriter w(b, l.dynamic_at, l.is64);
  for (const ElfDynamicEntry& e : entries) {
    w.word(e.tag);
    w.word(e.value);
  }
}

constexpr std::uint32_t kRelative = 8;  // R_X86_64_RELATIVE and R_386_RELATIVE alike

// Writes a RELATIVE relocation for each field. RELA entries carry its
// value as their addend (the field holds it too, as linkers write it); REL
// entries find it in the field.
void write_elf_relocations(Bytes& b, const ElfLayout& l, const std::vector<AbsoluteField>& fields) {
  FieldWriter w(b, l.rel_at, l.is64);
  for (const AbsoluteField& f : fields) {
    w.word(f.address);
    w.word(kRelative);  // symbol 0
    if (l.is64) w.u64(f.value);
  }
}

// The ELF program of `c` (the top of test_programs.h).
Program elf_program(Contents c, bool is64) {
  const bool textrel = has_absolute_code(c);
  const ElfNames names = elf_names(is64);
  const ElfLayout l = elf_layout(c, is64, kElfDynamicEntries + textrel, names.table.bytes().size());
  Program program;
  const std::vector<AbsoluteField> fields =
      resolve(c, {l.text_at, l.text_at, l.data_at, l.data_at + kElfDataShift}, program.map);
  Bytes& b = program.bytes;
  b.assign(l.size, 0);
  write_elf_header(b, l, l.text_at + c.function_at.front());
  write_elf_segments(b, l);
  write_elf_relocations(b, l, fields);
  copy_into(b, l.text_at, c.code);
  write_elf_dynamic(b, l, elf_dynamic_entries(l, fields.size(), textrel));
  copy_into(b, l.data_at, c.data);
  copy_into(b, l.shstrtab_at, names.table.bytes());
  write_elf_sections(b, l, names, c.code.size(), c.data.size());
  return program;
}

// ---- PE

constexpr std::size_t kPeAt = 0x80;
constexpr std::size_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kCodeCharacteristics = 0x60000020;      // code, execute, read
constexpr std::uint32_t kDataCharacteristics = 0xC0000040;      // initialized data, read, write
constexpr std::uint32_t kRelocCharacteristics = 0x42000040;     // initialized data, discardable, read
constexpr std::size_t kBaseRelocationDirectory = 5;

// A section: its header's values and its bytes.
struct PeSection {
  std::string_view name;
  std::uint32_t characteristics;
  Bytes content;
  std::uint32_t rva;
  std::size_t raw_at;
  std::size_t raw_size() const { return align_up(content.size(), kFileAlignment); }
};

// The section after `last`, on the next page in memory and right behind
// it in the file.
PeSection pe_section_after(const PeSection& last, std::string_view name, std::uint32_t characteristics, Bytes content) {
  const auto rva = static_cast<std::uint32_t>(align_up(last.rva + last.content.size(), kSectionAlignment));
  return {name, characteristics, std::move(content), rva, last.raw_at + last.raw_size()};
}

// Base relocation blocks, one a page: its RVA, its size, and an entry a
// field (type in the top 4 bits, offset in the page below), padded to a
// multiple of 4 bytes with an entry of type 0.
Bytes base_relocations(const std::vector<AbsoluteField>& fields, std::uint64_t image_base, std::uint16_t type) {
  Bytes out;
  for (std::size_t k = 0; k < fields.size();) {
    const std::uint64_t page = (fields[k].address - image_base) & ~std::uint64_t{0xFFF};
    const std::size_t block = out.size();
    out.resize(block + 8);
    for (; k < fields.size() && ((fields[k].address - image_base) & ~std::uint64_t{0xFFF}) == page; ++k) {
      const std::uint64_t entry = std::uint64_t{type} << 12 | ((fields[k].address - image_base) & 0xFFF);
      out.insert(out.end(), {static_cast<std::uint8_t>(entry), static_cast<std::uint8_t>(entry >> 8)});
    }
    if ((out.size() - block) % 4) out.insert(out.end(), 2, std::uint8_t{0});
    put(out, block, page, 4);
    put(out, block + 4, out.size() - block, 4);
  }
  return out;
}

// Writes the DOS header, which points at the PE header at kPeAt, and its stub.
void write_dos_header(Bytes& b) {
  FieldWriter w(b, 0, false);
  for (const std::uint64_t v : {0x5A4D, 0x90, 3, 0, 4, 0, 0xFFFF, 0, 0xB8, 0, 0, 0, 0x40}) w.u16(v);
  put(b, 0x3C, kPeAt, 4);
  // The stub run under DOS ends at once: mov ax,4C01h; int 21h.
  copy_into(b, 0x40, {0xB8, 0x01, 0x4C, 0xCD, 0x21});
}

// What the PE headers describe.
struct PeImage {
  bool is64;
  std::uint64_t image_base;
  std::size_t headers_size;
  std::uint32_t entry_rva;
  const std::vector<PeSection>& sections;
};

// Writes the optional header at `at`, the data directories all empty: a
// console program of 6.0.
void write_optional_header(Bytes& b, std::size_t at, const PeImage& image) {
  const PeSection& last = image.sections.back();
  std::size_t initialized = 0;
  for (std::size_t k = 1; k < image.sections.size(); ++k) initialized += image.sections[k].raw_size();
  FieldWriter w(b, at, image.is64);
  w.u16(image.is64 ? 0x20B : 0x10B);
  w.u8(14);  // linker version
  w.u8(0);
  w.u32(image.sections.front().raw_size());
  w.u32(initialized);
  w.u32(0);
  w.u32(image.entry_rva);
  w.u32(image.sections.front().rva);
  if (!image.is64) w.u32(image.sections.size() > 1 ? image.sections[1].rva : 0);  // BaseOfData
  w.word(image.image_base);
  w.u32(kSectionAlignment);
  w.u32(kFileAlignment);
  for (const std::uint64_t v : {6, 0, 0, 0, 6, 0}) w.u16(v);  // system, image and subsystem versions
  w.u32(0);
  w.u32(align_up(last.rva + last.content.size(), kSectionAlignment));
  w.u32(image.headers_size);
  w.u32(0);  // checksum
  w.u16(3);  // console
  // Dynamic base, NX compatible, terminal server aware; 64-bit: high-entropy addresses.
  w.u16(image.is64 ? 0x8160 : 0x8140);
  for (const std::uint64_t v : {0x100000, 0x1000, 0x100000, 0x1000}) w.word(v);  // stack and heap
  w.u32(0);
  w.u32(16);  // data directories
}

// Writes the section headers from `at`.
void write_section_table(Bytes& b, std::size_t at, const std::vector<PeSection>& sections) {
  FieldWriter w(b, at, false);
  for (const PeSection& s : sections) {
    w.text(s.name, 8);
    w.u32(s.content.size());
    w.u32(s.rva);
    w.u32(s.raw_size());
    w.u32(s.raw_at);
    for (int k = 0; k < 3; ++k) w.u32(0);  // no COFF relocations or line numbers
    w.u32(s.characteristics);
  }
}

// Writes every header, the base relocation directory naming .reloc when
// it is there.
void write_pe_headers(Bytes& b, const PeImage& image) {
  write_dos_header(b);
  const std::size_t optional_size = image.is64 ? 240 : 224;
  FieldWriter w(b, kPeAt, false);
  w.u32(0x00004550);                       // "PE\0\0"
  w.u16(image.is64 ? 0x8664 : 0x014C);     // x86-64, i386
  w.u16(image.sections.size());
  for (int k = 0; k < 3; ++k) w.u32(0);    // time stamp, no COFF symbols
  w.u16(optional_size);
  w.u16(image.is64 ? 0x0022 : 0x0102);     // executable; large addresses or 32-bit machine
  const std::size_t optional_at = kPeAt + 24;
  write_optional_header(b, optional_at, image);
  const PeSection& last = image.sections.back();
  if (last.name == ".reloc") {
    const std::size_t directory = optional_at + (image.is64 ? 112 : 96) + 8 * kBaseRelocationDirectory;
    put(b, directory, last.rva, 4);
    put(b, directory + 4, last.content.size(), 4);
  }
  write_section_table(b, optional_at + optional_size, image.sections);
}

// The PE program of `c` (the top of test_programs.h).
Program pe_program(Contents c, bool is64) {
  const std::uint64_t image_base = is64 ? 0x140000000 : 0x400000;
  const bool relocated = absolute_count(c) > 0;
  const std::size_t section_count = 1 + !c.data.empty() + relocated;
  const std::size_t headers_size = align_up(kPeAt + 24 + (is64 ? 240 : 224) + 40 * section_count, kFileAlignment);
  std::vector<PeSection> sections{{".text", kCodeCharacteristics, c.code, kSectionAlignment, headers_size}};
  sections.push_back(pe_section_after(sections.front(), ".data", kDataCharacteristics, c.data));
  Program program;
  const std::vector<AbsoluteField> fields = resolve(
      c, {sections[0].raw_at, image_base + sections[0].rva, sections[1].raw_at, image_base + sections[1].rva},
      program.map);
  sections[0].content = std::move(c.code);
  sections[1].content = std::move(c.data);
  if (sections[1].content.empty()) sections.pop_back();
  if (relocated) {
    sections.push_back(pe_section_after(sections.back(), ".reloc", kRelocCharacteristics,
                                        base_relocations(fields, image_base, is64 ? 10 : 3)));
  }
  const auto entry = static_cast<std::uint32_t>(sections.front().rva + c.function_at.front());
  Bytes& b = program.bytes;
  b.assign(sections.back().raw_at + sections.back().raw_size(), 0);
  write_pe_headers(b, {is64, image_base, headers_size, entry, sections});
  for (const PeSection& s : sections) copy_into(b, s.raw_at, s.content);
  return program;
}

// ---- Shapes

constexpr std::size_t kHelpers = 8;  // the small functions many call
constexpr std::uint32_t kSeedStep = 0x9E3779B9u;  // odd: distinct indices give distinct seeds

// Whom function `caller` of `functions` calls: a helper (30%), a function
// within 20 of it (50%) or any (20%).
std::size_t sample_callee(std::mt19937& rng, std::size_t caller, std::size_t functions) {
  const std::uint32_t kind = rng() % 10;
  if (kind < 3) return rng() % std::min(functions, kHelpers);
  if (kind < 8) {
    const std::size_t low = caller >= 20 ? caller - 20 : 0, high = std::min(functions, caller + 21);
    return low + rng() % (high - low);
  }
  return rng() % functions;
}

// A function at index `at` of `functions`, with data references among
// `items`: 24 to 224 bytes, a call for every 20 of them (a tenth of them
// conditional jumps, a twentieth jumps) and up to two data references.
Function sample_function(std::mt19937& rng, std::uint32_t seed, std::size_t at, std::size_t functions,
                         std::size_t items) {
  Function f{seed, 24 + rng() % 201, {}, {}};
  for (std::size_t k = f.size / 20; k > 0; --k) {
    Call call{sample_callee(rng, at, functions)};
    const std::uint32_t kind = rng() % 20;
    call.jump = kind == 0;
    call.conditional = kind == 1 || kind == 2;
    f.calls.push_back(call);
  }
  if (items > 0) {
    for (std::size_t k = rng() % 3; k > 0; --k) f.data_refs.push_back(rng() % items);
  }
  return f;
}

// A data item of 8 to 128 bytes, a third of them followed by a table of 2 to
// 8 function pointers.
DataItem sample_item(std::mt19937& rng, std::uint32_t seed, std::size_t functions) {
  DataItem item{seed, 8 + rng() % 121, {}};
  if (rng() % 3 == 0) {
    for (std::size_t k = 2 + rng() % 7; k > 0; --k) item.pointers_to_functions.push_back(rng() % functions);
  }
  return item;
}

constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

// Renumbers every reference to a function through `renumbered`, dropping
// those it maps to kDropped.
template <typename Renumbering>
void renumber(ProgramShape& shape, Renumbering renumbered) {
  for (Function& f : shape.functions) {
    std::vector<Call> kept;
    for (Call call : f.calls) {
      call.callee = renumbered(call.callee);
      if (call.callee != kDropped) kept.push_back(call);
    }
    f.calls = std::move(kept);
  }
  for (DataItem& item : shape.data) {
    std::vector<std::size_t> kept;
    for (const std::size_t k : item.pointers_to_functions) {
      if (renumbered(k) != kDropped) kept.push_back(renumbered(k));
    }
    item.pointers_to_functions = std::move(kept);
  }
}

// Throws std::out_of_range unless `index` < `count`.
void check_index(std::size_t index, std::size_t count) {
  if (index >= count) throw std::out_of_range("no such function or data item");
}

}  // namespace

std::string_view container_name(Container container) {
  switch (container) {
    case Container::elf64: return "ELF x86-64";
    case Container::elf32: return "ELF x86";
    case Container::pe64: return "PE x86-64";
    case Container::pe32: return "PE x86";
  }
  return "?";
}

Program build_mapped_program(Container container, const ProgramShape& shape) {
  const bool x64 = container == Container::elf64 || container == Container::pe64;
  Contents c = contents_of(shape, x64);
  if (container == Container::elf64 || container == Container::elf32) return elf_program(std::move(c), x64);
  return pe_program(std::move(c), x64);
}

std::vector<std::uint8_t> build_program(Container container, const ProgramShape& shape) {
  return build_mapped_program(container, shape).bytes;
}

ProgramShape sample_shape(std::size_t functions, std::uint32_t seed) {
  if (functions == 0) throw std::invalid_argument("a program needs a function");
  std::mt19937 rng(seed);
  ProgramShape shape;
  const std::size_t items = std::max<std::size_t>(1, functions / 4);
  for (std::size_t k = 0; k < functions; ++k) {
    const auto own_seed = seed ^ static_cast<std::uint32_t>(k) * kSeedStep;
    shape.functions.push_back(sample_function(rng, own_seed, k, functions, items));
  }
  for (std::size_t k = 0; k < items; ++k) {
    const auto own_seed = ~seed ^ static_cast<std::uint32_t>(k) * kSeedStep;
    shape.data.push_back(sample_item(rng, own_seed, functions));
  }
  return shape;
}

ProgramShape with_function_inserted(ProgramShape shape, std::size_t at, std::uint32_t seed) {
  check_index(at, shape.functions.size() + 1);
  renumber(shape, [at](std::size_t k) { return k >= at ? k + 1 : k; });
  std::mt19937 rng(seed);
  Function f = sample_function(rng, seed, at, shape.functions.size() + 1, shape.data.size());
  shape.functions.insert(shape.functions.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
  return shape;
}

ProgramShape with_function_removed(ProgramShape shape, std::size_t at) {
  check_index(at, shape.functions.size());
  if (shape.functions.size() == 1) throw std::invalid_argument("a program needs a function");
  shape.functions.erase(shape.functions.begin() + static_cast<std::ptrdiff_t>(at));
  renumber(shape, [at](std::size_t k) { return k == at ? kDropped : k > at ? k - 1 : k; });
  return shape;
}

ProgramShape with_function_moved(ProgramShape shape, std::size_t from, std::size_t to) {
  check_index(from, shape.functions.size());
  check_index(to, shape.functions.size());
  Function f = std::move(shape.functions[from]);
  shape.functions.erase(shape.functions.begin() + static_cast<std::ptrdiff_t>(from));
  shape.functions.insert(shape.functions.begin() + static_cast<std::ptrdiff_t>(to), std::move(f));
  renumber(shape, [from, to](std::size_t k) {
    if (k == from) return to;
    const std::size_t without = k > from ? k - 1 : k;
    return without >= to ? without + 1 : without;
  });
  return shape;
}

ProgramShape with_data_grown(ProgramShape shape, std::size_t item, std::size_t extra_bytes) {
  check_index(item, shape.data.size());
  shape.data[item].size += extra_bytes;
  return shape;
}

}  // namespace velmora::stream::code::testing
