// Generated executables: a program is a list of functions and data items
// that a small linker lays out behind a DOS stub as a flat 32-bit image
// (code, data, a fixup table and a symbol table), filling every call and
// absolute address. A new version is an evolved copy of an old program:
// functions recompiled with local edits, modules dropped, moved or taken
// twice, new code and data inserted, and everything relinked, so that the
// two images differ the way two builds of one program do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gamedata/machine_code.h"
#include "gamedata/random.h"

namespace velmora::gamedata {

struct DataPointer {
  std::uint32_t offset;  // inside the item
  SlotKind kind;         // code_abs32 or data_abs32
  std::uint32_t target;
};

struct DataItem {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<DataPointer> pointers;
};

struct Program {
  std::vector<Function> functions;  // in layout order
  std::vector<DataItem> data;       // in layout order
  std::uint32_t next_function_id = 0;
  std::uint32_t next_data_id = 0;
  std::uint32_t library_functions = 0;  // ids below this are the run-time library
};

// What a program's image says about itself.
struct ImageStyle {
  std::string stub_message;  // printed by the DOS stub, e.g. "This program needs the VX7700 run-time."
  std::uint32_t code_base = 0x10000;
  std::uint16_t version = 1;
};

// Shape of newly written code and data.
struct ProgramShape {
  std::uint32_t mean_function = 320;  // bytes of code per function, on average
  double data_share = 0.2;            // share of new bytes that are data
};

// A new program whose image comes to at most `image_size` bytes and within a
// few hundred bytes of it.
Program generate_program(Random& random, const ProgramShape& shape, std::uint32_t image_size);

// How a new version differs from its old one.
struct Evolution {
  double drop_functions = 0.05;      // share of old functions left out
  double edit_functions = 0.3;       // share of kept functions recompiled with local edits
  double edits_per_100_bytes = 1.0;  // local edits in such a function
  double move_modules = 0.05;        // share of modules (runs of functions) moved elsewhere
  double duplicate_modules = 0.0;    // share of modules taken a second time
  double drop_data = 0.05;
  double edit_data = 0.1;
  std::uint32_t new_modules = 20;  // new code is spread over about this many places
  ProgramShape shape;              // of new code and data
  std::uint32_t image_size = 0;    // the new image's exact size
};

// The new version of `old`; its image comes to at most evolution.image_size.
Program evolve(const Program& old, Random& random, const Evolution& evolution);

// Image size before padding.
std::uint32_t natural_size(const Program& program);

// The linked image, padded to `size` bytes (at least natural_size) and with
// its link stamp chosen so that the file's checksum is `checksum`.
std::vector<std::uint8_t> link_image(const Program& program, const ImageStyle& style, std::uint32_t size,
                                     std::uint32_t checksum);

}  // namespace velmora::gamedata
