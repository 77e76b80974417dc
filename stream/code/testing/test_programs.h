// Small x86 and x86-64 programs for the tests and benchmarks of the
// program-aware diff, built in memory from a shape: functions that call
// each other (rel32 calls, jumps and conditional jumps), data items that
// hold pointers to functions, and functions that refer to data (RIP-relative
// on x86-64, absolute with a relocation on x86). Each shape is written in
// four containers, laid out as linkers lay them out, with every address and
// displacement right:
// - ELF x86-64: a shared object (ET_DYN, based at 0) whose read-only,
//   executable segment holds the headers, .dynsym, .dynstr, .rela.dyn and
//   .text, and whose writable segment holds .dynamic and .data, 0x1000
//   bytes further in memory than in the file; each absolute address has an
//   R_X86_64_RELATIVE relocation found through PT_DYNAMIC (DT_RELA,
//   DT_RELASZ, DT_RELAENT) and holds its value in place as well;
// - ELF x86: the same with Elf32 structures and .rel.dyn, R_386_RELATIVE
//   relocations whose addends are the values in place, and DT_TEXTREL when
//   code holds absolute addresses;
// - PE x86-64 (PE32+, image base 0x140000000) and PE x86 (PE32, 0x400000):
//   .text, .data and .reloc (base relocations, DIR64 or HIGHLOW, named by
//   the base relocation directory), file alignment 0x200 and section
//   alignment 0x1000. A section with nothing in it is left out.
//
// Code bytes come from a small vocabulary of whole instructions (moves,
// arithmetic on registers and the frame, pushes and pops) chosen so that,
// outside the references' own fields, the opcodes of references (E8, E9,
// 0F 8x; 8B 05 and 8D 05, RIP-relative on x86-64; A1) occur only where a
// reference was placed: a disassembler reads each function from start to
// end, and a scan for call opcodes finds only the calls. A function's
// bytes depend on its seed, its size and its references only, so that the
// release-like changes below leave unchanged functions the same but for
// the displacements and addresses in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::stream::code::testing {

// The kinds of program file written.
enum class Container : std::uint8_t { elf64, elf32, pe64, pe32 };
// Every container, for the tests' tables.
inline constexpr Container kContainers[] = {Container::elf64, Container::elf32, Container::pe64, Container::pe32};

// The name of `container` for test names and messages: "ELF x86-64",
// "ELF x86", "PE x86-64" or "PE x86".
std::string_view container_name(Container container);

// A call from one function to another (or itself): E8 rel32, E9 rel32 for a
// jump, 0F 84 rel32 for a conditional jump.
struct Call {
  std::size_t callee;  // index into ProgramShape::functions
  bool jump = false;
  bool conditional = false;  // when not a jump
};

// A function of `size` bytes of plain instructions (a frame set up at its
// start, `pop; ret` at its end) plus its references, spread through it in
// order: the calls, and for each data reference a `lea rax,[rip+d]` or
// `mov rax,[rip+d]` on x86-64 (alternately) or a `mov eax,[abs32]` with a
// relocation on x86. The same seed, size and references give the same bytes.
struct Function {
  std::uint32_t seed;
  std::size_t size;               // at least kMinFunctionSize
  std::vector<Call> calls;
  std::vector<std::size_t> data_refs;  // indices into ProgramShape::data
};

// The least Function::size: the frame's setup and teardown and a little.
inline constexpr std::size_t kMinFunctionSize = 8;

// A data item: `size` bytes made from `seed`, then (aligned to the pointer
// size) the absolute addresses of the functions named, each with a
// relocation.
struct DataItem {
  std::uint32_t seed;
  std::size_t size;
  std::vector<std::size_t> pointers_to_functions;  // indices into ProgramShape::functions
};

// What a program holds: its functions in the order of its code section,
// each at a 16-byte boundary (int3 between), and its data items in the
// order of its data section, each at a pointer-size boundary.
struct ProgramShape {
  std::vector<Function> functions;
  std::vector<DataItem> data;
};

// A reference in a built program, by file offset.
struct Reference {
  enum class Kind : std::uint8_t {
    relative,  // a rel32 field: the target's address less the field's end
    absolute,  // the target's address, 8 bytes in x86-64 data, else 4, with a relocation
  };
  std::size_t at;      // the field
  std::size_t target;  // a function's start or a data item's start
  Kind kind;
};

// Where a built program's parts lie, by file offset.
struct ProgramMap {
  std::vector<std::size_t> functions;   // each function's start
  std::vector<std::size_t> data_items;  // each data item's start
  std::vector<Reference> references;    // every reference, in file order
};

// A built program file and where its parts lie.
struct Program {
  std::vector<std::uint8_t> bytes;
  ProgramMap map;
};

// The program file of `shape` in `container` (the top of this file). The
// entry point is the first function. Throws std::invalid_argument for a
// shape without functions or with a function smaller than
// kMinFunctionSize, and std::out_of_range for a reference to a function
// or data item the shape lacks.
std::vector<std::uint8_t> build_program(Container container, const ProgramShape& shape);

// build_program() with the map of what it placed where; throws as it does.
Program build_mapped_program(Container container, const ProgramShape& shape);

// A shape of `functions` functions (at least 1, else std::invalid_argument)
// with distinct seeds, sizes between 24 and 224 bytes and about one call
// every 30 bytes of code, many to a few small helpers at the start and
// to nearby functions, some of them jumps or conditional jumps; a data item
// for every four functions, some of them tables of function pointers; and
// up to two data references a function. The same arguments give the same
// shape. 200 functions make programs of about 40 KiB.
ProgramShape sample_shape(std::size_t functions, std::uint32_t seed);

// Release-like changes of a shape, each deterministic. Throw
// std::out_of_range for an index the shape lacks.
//
// A new function made from `seed` at index `at` (at most the number of
// functions), with calls and data references as sample_shape() makes
// them; the references to functions at `at` and after are renumbered, so
// each still names the same function.
ProgramShape with_function_inserted(ProgramShape shape, std::size_t at, std::uint32_t seed);
// The function at `at` removed, with the calls and pointers to it; the
// others still name the same functions. At least one function must remain.
ProgramShape with_function_removed(ProgramShape shape, std::size_t at);
// The function at `from` moved to index `to` (of the changed list); every
// reference still names the same function.
ProgramShape with_function_moved(ProgramShape shape, std::size_t from, std::size_t to);
// Data item `item` made `extra_bytes` longer, which moves the items after
// it and their pointers.
ProgramShape with_data_grown(ProgramShape shape, std::size_t item, std::size_t extra_bytes);

}  // namespace velmora::stream::code::testing
