// Readable forms of a decoded patch stream for `mkpatch list`.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "stream/reader/stream_decoder.h"

namespace velmora::composer {

// The data commands of one patched file's block, counted as stream commands
// (each piece of a split run counts). Bytes copied, added, inserted and
// replaced add up to the new file's size.
struct PatchedFileStats {
  std::string name;
  std::uint64_t data_commands = 0;
  std::uint64_t copies = 0, bytes_copied = 0;
  std::uint64_t inserts = 0, bytes_inserted = 0;
  std::uint64_t replaces = 0, bytes_replaced = 0;
  std::uint64_t adds = 0, bytes_added = 0;  // the compact form only
  std::uint64_t forward_seeks = 0, backward_seeks = 0;
};

// One entry per block that opens a source, in stream order.
std::vector<PatchedFileStats> patched_file_stats(const stream::DecodedStream& stream);

// Every command on a line of its own: index, name, operands (literal and
// difference bytes shown as their first 16 in hex).
void list_commands(std::ostream& out, const stream::DecodedStream& stream);

// The table of patched files, the control commands by name and the section
// sizes; for a compact stream also each section's plain and coded size.
void list_summary(std::ostream& out, const stream::DecodedStream& stream);

// The stream `program` carries, right behind its image (ELF or PE, through
// its trailer: stream/format/program_layout.h), as the applier finds it.
// Throws StreamError when there is none: its text is the applier's own
// ("patch file damaged: ..." for a program cut short or damaged at its
// end).
std::span<const std::uint8_t> carried_stream(std::span<const std::uint8_t> program);

// A patch program's listing as `mkpatch list` prints it: the stream found
// behind the image (ELF or PE) through its trailer (stream/format/program_layout.h),
// every command unless `summary`, the
// summary, and the check of the composition rules and limits with each
// broken one on a line. Returns the broken rules, empty when all hold.
// Throws StreamError, having written nothing, when `program` holds no
// readable stream: its text is the applier's own ("patch file damaged: ..."
// for a program cut short or damaged at its end).
std::vector<std::string> list_program(std::ostream& out, std::span<const std::uint8_t> program, bool summary);

}  // namespace velmora::composer
