// Synthetic 32-bit x86 machine code for the generated executables: function
// bodies made of plausible instructions (prologues, stack-frame moves,
// arithmetic, short branches, calls and absolute references). Calls and
// absolute addresses are left as slots that the linker fills, so a new
// version whose code or data moved differs from the old one in its
// pointer-sized values every few dozen bytes, as relinked programs do.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gamedata/random.h"

namespace velmora::gamedata {

enum class SlotKind : std::uint8_t {
  none,
  call_rel32,  // relative displacement to a function, from the instruction's end
  code_abs32,  // absolute address of a function
  data_abs32,  // absolute address of a data item
};

// One instruction; the 32-bit slot (if any) is filled in at link time.
struct Instruction {
  std::array<std::uint8_t, 11> bytes{};
  std::uint8_t length = 0;
  std::uint8_t slot_offset = 0;
  SlotKind slot = SlotKind::none;
  std::uint32_t target = 0;  // function id or data item id
};

struct Function {
  std::uint32_t id = 0;
  std::string name;
  std::vector<Instruction> code;
};

// Where a new function's calls and references may point: functions and
// data items are numbered; references prefer neighbours of `home`.
struct ReferenceRange {
  std::uint32_t function_count = 1;  // ids [0, function_count) exist or will
  std::uint32_t data_count = 1;      // data item ids [0, data_count)
  std::uint32_t library_functions = 1;  // ids [0, library_functions) are called from everywhere
};

// Writes the body of one function of about `size` bytes (at least a
// prologue and an epilogue). `home` is the function's position in the
// numbering, which decides its neighbours.
std::vector<Instruction> generate_function_body(Random& random, std::uint32_t size, std::uint32_t home,
                                                const ReferenceRange& range);

// One ordinary instruction (never a prologue/epilogue), for edits.
Instruction generate_instruction(Random& random, std::uint32_t home, const ReferenceRange& range);

// Changes an 8-bit displacement or immediate of `instruction` if it has one
// (a stack slot or constant that moved in a recompile). Returns whether it did.
bool perturb_operand(Random& random, Instruction& instruction);

// Bytes of a function body without alignment.
std::uint32_t code_size(const std::vector<Instruction>& code);

// A plausible identifier for a function or variable, e.g. "DrawRadarSweep".
std::string symbol_name(Random& random);

}  // namespace velmora::gamedata
