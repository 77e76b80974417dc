// The installation and free-space checks that a stream puts at its head,
// before anything is written: the right directory (`findsource`), each file
// to be patched in exactly its old version (`checksource`), and room on the
// drive (`checkspace`). Each reads its operands from the data section and
// ends the run with its own message when its test fails. In the survey pass
// they read their operands and check only the stream itself.
#pragma once

#include <cstdint>

#include "applier/console.h"
#include "applier/patch_reader.h"
#include "applier/platform/platform.h"
#include "applier/transaction.h"

namespace velmora::applier {

// What the checks work with.
struct Checks {
  PatchFile& patch;
  Platform& platform;
  Console& console;
  const Transaction& transaction;  // where files moved earlier in the run wait
  bool surveying;
};

// Operands: string message, byte n (at most 3), n names. Every name must be
// a regular file that opens for reading, else the run ends with the stream's
// message as format text.
void findsource(const Checks& checks);

// Operands: string name, long old size, long old checksum, long new size,
// long new checksum. The file must be in its old version; in its new version
// the run ends with "file is already patched", else with the message for a
// different file.
void checksource(const Checks& checks);

// Operand: the bytes required. Free space (taken before the operand is read)
// below the requirement ends the run. The written form and revision 1
// compare signed 32-bit numbers (free space of 2,147,483,648 bytes or more
// reads as 2,147,483,647), revision 2 the whole figures.
void checkspace(const Checks& checks);

// Free bytes on the drive of the current directory; the run ends with
// "error in getfree" when the system can't tell.
std::uint64_t getfree(Platform& platform, Console& console);

// Ends the run unless the drive has `required` bytes free (compared in full).
void require_free_space(Platform& platform, Console& console, std::uint64_t required);

}  // namespace velmora::applier
