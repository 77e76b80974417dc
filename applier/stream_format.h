// The patch stream: what the applier reads behind its own program image and
// what the composer writes. One description for both sides.
//
// Layout of a patch program (E is its size):
//   [0, E-8-C-D)        the applier's program image, never read as stream
//   [E-8-C-D, E-8-C)    data section: every operand, in execution order
//   [E-8-C, E-8)        command section: one code byte per command, last code 0
//   [E-8, E-4)          C, the command length, 32-bit little-endian
//   [E-4, E)            D, the data length, 32-bit little-endian
//
// Operand kinds: byte; short count (n stands for n+3, 3..258); long count
// (16-bit big-endian n stands for n+259, 259..65,794); long (32-bit
// little-endian); string (bytes up to and including a NUL).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::stream {

enum class Command : std::uint8_t {
  end = 0x00,
  print = 0x01,        // string text
  opentarget = 0x02,   // string name, long size
  closetarget = 0x03,  // long size, long checksum
  opensource = 0x04,   // string name
  closesource = 0x05,  // -
  movefile = 0x06,     // string from, string to
  findsource = 0x07,   // string message, byte n, n strings
  checkspace = 0x08,   // long required
  checksource = 0x09,  // string name, long old size, long old crc, long new size, long new crc
  // Five groups of four: count 1, count 2, short count, long count.
  insert1 = 0x0A,
  insert2 = 0x0B,
  insertshort = 0x0C,
  insertlong = 0x0D,
  copy1 = 0x0E,
  copy2 = 0x0F,
  copyshort = 0x10,
  copylong = 0x11,
  skip1 = 0x12,
  skip2 = 0x13,
  skipshort = 0x14,
  skiplong = 0x15,
  back1 = 0x16,
  back2 = 0x17,
  backshort = 0x18,
  backlong = 0x19,
  replace1 = 0x1A,
  replace2 = 0x1B,
  replaceshort = 0x1C,
  replacelong = 0x1D,
  skipfar = 0x1E,  // long distance
  backfar = 0x1F,  // long distance
};

// The first code of each counted group; add 0..3 for the count form.
enum class Edit : std::uint8_t { insert = 0x0A, copy = 0x0E, skip = 0x12, back = 0x16, replace = 0x1A };

inline constexpr std::uint8_t kCommandCount = 0x20;  // codes 0x20..0xFF are invalid

inline constexpr std::uint32_t kShortCountBase = 3;
inline constexpr std::uint32_t kLongCountBase = 259;
inline constexpr std::uint32_t kMaxShortCount = 258;
inline constexpr std::uint32_t kMaxLongCount = 65'794;

inline constexpr std::size_t kTrailerSize = 8;

// The limits of the original applier's fixed buffers. Our applier handles
// longer texts in full; the composer still keeps every stream within them so
// that a stream runs under any build of the applier.
inline constexpr std::size_t kMaxString = 127;
inline constexpr std::size_t kMaxMoveTarget = 79;
inline constexpr std::size_t kMaxFindsourceMessage = 79;
inline constexpr std::size_t kMaxFindsourceNames = 3;
inline constexpr std::size_t kMaxPrint = 99;
inline constexpr std::size_t kMaxErrorText = 79;
inline constexpr std::size_t kMaxProgressText = 99;

}  // namespace velmora::stream
