/*
 * Writes x86 instructions at random, singly or as a whole function body, and makes small edits to
 * them. generate_instruction picks a form by weight, and helpers draw registers, frame offsets,
 * constants and targets for it. generate_function_body wraps such instructions in a prologue and a
 * matching epilogue until a byte count is reached. Addresses are not known here: with_slot leaves
 * four zero bytes and records a target id for the linker to resolve. The calls share no state but
 * the Random generator, so a change in the number or order of draws alters the output that
 * follows.
 */
#include "gamedata/machine_code.h"

#include <algorithm>
#include <initializer_list>

namespace velmora::gamedata {
namespace {

// The list must fit the 11-byte array, as nothing checks it. The longest form built here has 7
// bytes: two leading bytes, a slot and an 8-bit immediate.
Instruction make(std::initializer_list<std::uint8_t> bytes) {
  Instruction in;
  for (std::uint8_t b : bytes) in.bytes[in.length++] = b;
  return in;
}

// Appends a 32-bit slot to be filled by the linker.
Instruction& with_slot(Instruction& in, SlotKind kind, std::uint32_t target) {
  // The slot begins where the instruction ends so far, so the opcode bytes have to be in place
  // first. For 0xA1 alone, slot_offset becomes 1 and length 5.
  in.slot_offset = in.length;
  in.slot = kind;
  in.target = target;
  in.length = static_cast<std::uint8_t>(in.length + 4);
  return in;
}

// Lowest byte first, as x86 stores it: 0x1234 becomes 34 12 00 00.
void append_imm32(Instruction& in, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) in.bytes[in.length++] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Registers other than esp and ebp, for general moves.
std::uint8_t work_reg(Random& r) {
  // Codes 4 and 5 are esp and ebp. In a memory operand code 4 would also announce a SIB byte,
  // which the callers here do not emit.
  static constexpr std::uint8_t regs[] = {0, 1, 2, 3, 6, 7};
  return regs[r.below(6)];
}

// Stack-frame displacement: locals below ebp, arguments above.
std::uint8_t frame_disp(Random& r) {
  // Arguments start at ebp+8, past the saved ebp and the return address. Locals are negative
  // displacements in two's complement: a draw of 3 gives 0x100 - 12 = 0xF4, which is ebp-12.
  if (r.chance(0.3)) return static_cast<std::uint8_t>(8 + 4 * r.below(6));
  return static_cast<std::uint8_t>(0x100 - 4 * r.between(1, 24));
}

// Small immediates are mostly small.
std::uint8_t small_imm(Random& r) {
  static constexpr std::uint8_t common[] = {0, 1, 2, 4, 8, 0x10, 0x20, 0xFF, 3, 0x0C};
  return r.chance(0.5) ? common[r.below(10)] : r.byte();
}

std::uint32_t call_target(Random& r, std::uint32_t home, const ReferenceRange& range) {
  if (r.chance(0.35)) return r.below(range.library_functions);
  // Neighbours in the same module, either side.
  const std::uint32_t spread = 1 + r.below(r.chance(0.7) ? 12 : 200);
  // Signed 64-bit arithmetic lets a step below zero come out negative instead of wrapping. With
  // home 3 and spread 10 the downward pick is -7, which the range test then replaces by a uniform
  // draw.
  std::int64_t t = r.chance(0.5) ? std::int64_t{home} + spread : std::int64_t{home} - spread;
  if (t < 0 || t >= range.function_count) t = r.below(range.function_count);
  return static_cast<std::uint32_t>(t);
}

std::uint32_t data_target(Random& r, std::uint32_t home, const ReferenceRange& range) {
  // Maps the function's place in the code to the same relative place in the data: function 50 of
  // 200 with 1000 items centres on item 250, and the usual pick is 242 to 258. The 64-bit product
  // cannot overflow, and max avoids a division by zero.
  const std::uint64_t centre = std::uint64_t{home} * range.data_count / std::max<std::uint32_t>(range.function_count, 1);
  if (r.chance(0.2)) return r.below(range.data_count);
  std::int64_t t = static_cast<std::int64_t>(centre) + static_cast<std::int64_t>(r.below(17)) - 8;
  if (t < 0 || t >= range.data_count) t = r.below(range.data_count);
  return static_cast<std::uint32_t>(t);
}

Instruction prologue_push_ebp() { return make({0x55}); }
// mov ebp, esp: sets up the frame that the [ebp+d] forms and the closing leave rely on.
Instruction prologue_frame() { return make({0x89, 0xE5}); }

}  // namespace

Instruction generate_instruction(Random& r, std::uint32_t home, const ReferenceRange& range) {
  // Weights by kind, roughly as compiled 32-bit code mixes them.
  static constexpr std::array<std::uint32_t, 25> weights{
      12, 10, 20, 24, 16,  // push, pop, mov r,r, mov r,[ebp+d], mov [ebp+d],r
      4, 2, 2, 8, 2,       // mov eax,[abs], mov [abs],eax, mov r,[abs], call, push imm32 (address)
      6, 16, 16, 6, 8,     // mov r,imm32, arith imm8, jcc short, jmp short, test
      6, 6, 6, 4, 1,       // xor r,r, lea, movzx, mov r,[r+d32], cmp [abs],imm8
      6, 4, 2, 2, 1};      // inc/dec, shift, imul, jcc near, call [abs]
  Instruction in;
  // The case numbers are positions in the weights, so the two must change together. The weights
  // add up to 190, which gives mov r,[ebp+d] 24/190, about 13%, and the forms with a data slot
  // 12/190, about 6%.
  switch (r.weighted(weights)) {
    case 0: return make({static_cast<std::uint8_t>(0x50 + work_reg(r))});
    case 1: return make({static_cast<std::uint8_t>(0x58 + work_reg(r))});
    case 2: return make({0x89, static_cast<std::uint8_t>(0xC0 | work_reg(r) << 3 | work_reg(r))});
    // 0x45 selects [ebp + 8-bit displacement] in the ModRM byte, and the register goes into bits 3
    // to 5: ecx, code 1, gives 0x4D.
    case 3: return make({0x8B, static_cast<std::uint8_t>(0x45 | work_reg(r) << 3), frame_disp(r)});
    case 4: return make({0x89, static_cast<std::uint8_t>(0x45 | work_reg(r) << 3), frame_disp(r)});
    case 5: in = make({0xA1}); return with_slot(in, SlotKind::data_abs32, data_target(r, home, range));
    case 6: in = make({0xA3}); return with_slot(in, SlotKind::data_abs32, data_target(r, home, range));
    case 7:
      in = make({0x8B, static_cast<std::uint8_t>(0x05 | work_reg(r) << 3)});
      return with_slot(in, SlotKind::data_abs32, data_target(r, home, range));
    case 8: in = make({0xE8}); return with_slot(in, SlotKind::call_rel32, call_target(r, home, range));
    case 9: in = make({0x68}); return with_slot(in, SlotKind::data_abs32, data_target(r, home, range));
    case 10:
      in = make({static_cast<std::uint8_t>(0xB8 + work_reg(r))});
      append_imm32(in, r.chance(0.6) ? r.below(0x1000) : r.next32());
      return in;
    case 11:
      // Bits 3 to 5 choose the operation here, not a register. Operation 5 on eax gives 0xC0 |
      // 0x28 = 0xE8, a sub.
      return make({0x83, static_cast<std::uint8_t>(0xC0 | static_cast<std::uint8_t>(r.below(8)) << 3 | work_reg(r)),
                   small_imm(r)});
    case 12: return make({static_cast<std::uint8_t>(0x70 + r.below(16)), static_cast<std::uint8_t>(r.between(2, 0x40))});
    // Three in ten jump backwards: a draw of 0x10 is stored as 0xF0, which is -16.
    case 13: return make({0xEB, static_cast<std::uint8_t>(r.chance(0.3) ? 0x100 - r.between(4, 0x60) : r.between(2, 0x50))});
    case 14: {
      // Drawn once because both operand fields must name the same register; x = 3 gives 0xDB, test
      // ebx,ebx.
      const std::uint8_t x = work_reg(r);
      return make({0x85, static_cast<std::uint8_t>(0xC0 | x << 3 | x)});
    }
    case 15: {
      const std::uint8_t x = work_reg(r);
      return make({0x31, static_cast<std::uint8_t>(0xC0 | x << 3 | x)});
    }
    case 16: return make({0x8D, static_cast<std::uint8_t>(0x45 | work_reg(r) << 3), frame_disp(r)});
    case 17:
      return make({0x0F, 0xB6, static_cast<std::uint8_t>(0x40 | work_reg(r) << 3 | work_reg(r)), small_imm(r)});
    case 18:
      in = make({0x8B, static_cast<std::uint8_t>(0x80 | work_reg(r) << 3 | work_reg(r))});
      append_imm32(in, 4 * r.below(0x200));
      return in;
    case 19:
      in = make({0x83, 0x3D});
      with_slot(in, SlotKind::data_abs32, data_target(r, home, range));
      // The immediate follows the slot, so slot_offset stays 2 while length reaches 7.
      in.bytes[in.length++] = small_imm(r);
      return in;
    case 20: return make({static_cast<std::uint8_t>((r.chance(0.5) ? 0x40 : 0x48) + work_reg(r))});
    case 21:
      return make({0xC1, static_cast<std::uint8_t>(0xE0 | (r.chance(0.5) ? 0x08 : 0) | work_reg(r)),
                   static_cast<std::uint8_t>(r.between(1, 16))});
    case 22: return make({0x0F, 0xAF, static_cast<std::uint8_t>(0xC0 | work_reg(r) << 3 | work_reg(r))});
    case 23:
      in = make({0x0F, static_cast<std::uint8_t>(0x80 + r.below(16))});
      // A plain forward displacement and not a slot, so linking leaves it as drawn here.
      append_imm32(in, r.between(0x80, 0x900));
      return in;
    default:
      in = make({0xFF, 0x15});
      return with_slot(in, SlotKind::data_abs32, data_target(r, home, range));
  }
}

std::vector<Instruction> generate_function_body(Random& r, std::uint32_t size, std::uint32_t home,
                                                const ReferenceRange& range) {
  std::vector<Instruction> code;
  code.push_back(prologue_push_ebp());
  code.push_back(prologue_frame());
  if (r.chance(0.7)) code.push_back(make({0x83, 0xEC, static_cast<std::uint8_t>(4 * r.between(1, 32))}));
  const int saved = static_cast<int>(r.below(4));
  static constexpr std::uint8_t callee_saved[] = {0x53, 0x56, 0x57};
  for (int i = 0; i < saved; ++i) code.push_back(make({callee_saved[i]}));

  std::uint32_t used = code_size(code);
  // The pops take one byte each, leave one more and the return one or three, so the true length is
  // saved + 2 or saved + 4. Generated instructions have at most 7 bytes, so a body filled by the
  // loop comes out between size - 1 and size + 7 bytes.
  const std::uint32_t epilogue = static_cast<std::uint32_t>(saved) + 3;
  while (used + epilogue < size) {
    code.push_back(generate_instruction(r, home, range));
    used += code.back().length;
  }
  // Registers come back in the reverse order of the pushes. A pop opcode is the push opcode plus
  // 8: 0x53 becomes 0x5B.
  for (int i = saved - 1; i >= 0; --i) code.push_back(make({static_cast<std::uint8_t>(callee_saved[i] + 8)}));
  code.push_back(make({0xC9}));  // leave
  code.push_back(r.chance(0.3) ? make({0xC2, static_cast<std::uint8_t>(4 * r.between(1, 4)), 0x00}) : make({0xC3}));
  return code;
}

bool perturb_operand(Random& r, Instruction& in) {
  // An operand in a slot belongs to the linker, and a one-byte instruction has none to change.
  if (in.slot != SlotKind::none || in.length < 2) return false;
  const std::uint8_t op = in.bytes[0];
  // Length 3 singles out the [ebp+d] forms: register moves take 2 bytes and the 32-bit
  // displacement form 6. Overwriting in place keeps the length, so the code after it does not
  // move.
  if ((op == 0x8B || op == 0x89 || op == 0x8D) && in.length == 3) {
    in.bytes[2] = frame_disp(r);
    return true;
  }
  if (op == 0x83 && in.length == 3) {
    in.bytes[2] = small_imm(r);
    return true;
  }
  if (op >= 0x70 && op <= 0x7F) {
    in.bytes[1] = static_cast<std::uint8_t>(r.between(2, 0x40));
    return true;
  }
  return false;
}

std::uint32_t code_size(const std::vector<Instruction>& code) {
  std::uint32_t n = 0;
  for (const auto& in : code) n += in.length;
  return n;
}

// Names are not checked for repeats, so two functions may share one; references go by id instead.
std::string symbol_name(Random& r) {
  static constexpr const char* verbs[] = {"Draw", "Load", "Init", "Update", "Free", "Read", "Write", "Set", "Get",
                                          "Calc", "Check", "Reset", "Play", "Stop", "Render", "Clip", "Scan", "Map",
                                          "Blit", "Fade", "Open", "Close", "Parse", "Find", "Sort", "Mix"};
  static constexpr const char* nouns[] = {"Radar", "Horizon", "Terrain", "Cockpit", "Sound", "Mission", "Target",
                                          "Missile", "Engine", "Palette", "Texture", "Sprite", "Polygon", "Joystick",
                                          "Keyboard", "Mouse", "Timer", "Config", "Pilot", "Wingman", "Hud", "Map",
                                          "Camera", "Vertex", "Light", "Shadow", "Cloud", "Runway", "Waypoint",
                                          "Weapon", "Damage", "Fuel", "Throttle", "Gear", "Flaps", "Menu", "Font"};
  static constexpr const char* tails[] = {"", "", "", "Table", "List", "State", "Buffer", "Fast", "Sweep", "Span",
                                          "Clip", "Info", "Mode", "Frame", "Queue", "16", "32", "Ex"};
  std::string name = "_";
  name += verbs[r.below(std::size(verbs))];
  name += nouns[r.below(std::size(nouns))];
  name += tails[r.below(std::size(tails))];
  return name;
}

}  // namespace velmora::gamedata
