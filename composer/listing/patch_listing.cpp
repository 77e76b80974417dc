/*
 * Turns a decoded patch stream into readable text: one line per command, a table of work per
 * patched file, totals of control and data commands, and the byte sizes of the stream's parts. The
 * whole-program path first cuts the stream out of the program's bytes, decodes it, and sets the
 * image size from where the stream began. It then prints the listing and the summary and ends with
 * the result of the rule check. The printing functions work on an already decoded stream and print
 * the image size as they find it, so it has to be set before they run.
 */
#include "composer/listing/patch_listing.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>

#include "common/text_format.h"
#include "composer/listing/stream_check.h"
#include "stream/format/program_layout.h"
#include "stream/format/stream_format.h"

namespace velmora::composer {

using stream::Command;

namespace {

// Builds the text after a command's name, each operand led by a space so that a command without
// operands adds nothing. Strings come first, then what the command's kind calls for.
std::string operands(const stream::DecodedStream& s, const stream::DecodedCommand& c) {
  std::string out;
  for (const std::string& str : c.strings()) out += " " + velmora::quoted(str);
  const stream::DataKind kind = stream::data_kind(c.code);
  if (kind != stream::DataKind::none) {
    out += " " + std::to_string(c.count);
    if (kind == stream::DataKind::insert || kind == stream::DataKind::replace || kind == stream::DataKind::add) {
      out += " :";
      // Shows at most 16 literal bytes, read from the data section at the command's own offset: a
      // count of 20 prints 16 bytes and then " ...", a count of 16 prints them all without the
      // dots.
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(c.count, 16); ++k)
        out += " " + hex_digits(s.data[c.literal_offset + k], 2);
      if (c.count > 16) out += " ...";
    }
    // Data commands end here, so their longs are not listed.
    return out;
  }
  if (c.code == static_cast<std::uint8_t>(Command::findsource)) out += " n=" + std::to_string(c.count);
  // Returns a fresh text instead of adding to `out`, which already holds the quoted name and would
  // show it twice. Needs one string and four longs: a size and a hex value for the old file, then
  // the same for the new one.
  if (c.code == static_cast<std::uint8_t>(Command::checksource))
    return " " + velmora::quoted(c.strings()[0]) + " old " + std::to_string(c.longs()[0]) + " 0x" + hex_digits(c.longs()[1], 8) + " new " +
           std::to_string(c.longs()[2]) + " 0x" + hex_digits(c.longs()[3], 8);
  if (c.code == static_cast<std::uint8_t>(Command::closetarget))
    return " " + std::to_string(c.longs()[0]) + " 0x" + hex_digits(c.longs()[1], 8);
  for (std::uint32_t v : c.longs()) out += " " + std::to_string(v);
  return out;
}

// A compact stream's sections, plain and coded, and its whole size.
void list_compact_sections(std::ostream& out, const stream::DecodedStream& stream) {
  // Needs `stream.compact` to be set, since it is dereferenced without a test; list_summary calls
  // this only after checking it.
  std::uint64_t coded = 0;
  out << "compact form:";
  for (const stream::Section section : stream::kSections) {
    const stream::CompactSectionSize& size = (*stream.compact)[static_cast<std::size_t>(section)];
    coded += size.coded;
    out << (section == stream::Section::codes ? " " : ", ") << stream::section_name(section) << ' ' << size.coded
        << " coded of " << size.plain << " (" << (size.method == stream::Method::lzma ? "lzma" : "stored") << ")";
  }
  out << '\n';
  // The data section also holds the version byte and the section headers.
  out << "image " << stream.image_size << " bytes, sections " << coded << " bytes coded, command section 1 byte, trailer "
      << stream::kTrailerSize << " bytes\n";
}

}  // namespace

std::vector<PatchedFileStats> patched_file_stats(const stream::DecodedStream& stream) {
  // A row per target that reads an old file, named by its final name and
  // counting every data command of its block: in revision 2 a target may
  // open several sources one after another.
  std::vector<PatchedFileStats> files;
  // Collects the counts of the block being read. Opening a target starts it afresh, so counts from
  // a block that never got a row don't leak into the next one.
  PatchedFileStats current;
  bool reads = false;
  for (const stream::DecodedCommand& c : stream.commands) {
    if (c.code == static_cast<std::uint8_t>(Command::opentarget)) {
      current = PatchedFileStats{};
      reads = false;
    }
    if (c.code == static_cast<std::uint8_t>(Command::opensource)) reads = true;
    // The row is stored only here, because the second string of this command is the name the table
    // shows. A target that opened no source gets no row, and clearing `reads` keeps a further move
    // from adding the same block again.
    if (c.code == static_cast<std::uint8_t>(Command::movefile) && reads) {
      current.name = c.strings()[1];
      files.push_back(current);
      reads = false;
    }
    const stream::DataKind kind = stream::data_kind(c.code);
    if (kind == stream::DataKind::none) continue;
    ++current.data_commands;
    switch (kind) {
      case stream::DataKind::copy: ++current.copies, current.bytes_copied += c.count; break;
      case stream::DataKind::insert: ++current.inserts, current.bytes_inserted += c.count; break;
      case stream::DataKind::replace: ++current.replaces, current.bytes_replaced += c.count; break;
      case stream::DataKind::add: ++current.adds, current.bytes_added += c.count; break;
      case stream::DataKind::skip: ++current.forward_seeks; break;
      case stream::DataKind::back: ++current.backward_seeks; break;
      case stream::DataKind::none: break;
    }
  }
  return files;
}

void list_commands(std::ostream& out, const stream::DecodedStream& stream) {
  for (std::size_t k = 0; k < stream.commands.size(); ++k) {
    const stream::DecodedCommand& c = stream.commands[k];
    // `std::left` stays in force on the stream while `setw` lasts for one item, so the alignment
    // is put back to right for the next line's number.
    out << std::setw(8) << k << ' ' << std::left << std::setw(13) << stream::compact_command_name(c.code) << std::right
        << operands(stream, c) << '\n';
  }
}

void list_summary(std::ostream& out, const stream::DecodedStream& stream) {
  const auto files = patched_file_stats(stream);
  if (!files.empty()) {
    const auto row = [&out](const std::string& name, const std::vector<std::string>& cells) {
      out << std::left << std::setw(24) << name << std::right;
      for (const std::string& cell : cells) out << ' ' << std::setw(12) << cell;
      out << '\n';
    };
    // Adds are the compact form's alone: a written stream's table keeps its columns.
    const bool compact = stream.compact.has_value();
    std::vector<std::string> head{"data cmds", "copies", "bytes copied", "inserts", "bytes ins", "replaces",
                                  "bytes repl", "fwd seeks", "back seeks"};
    // The two extra headings go in after "bytes copied". The values below are inserted at the same
    // position, so both must move together or the columns no longer match their headings.
    if (compact) head.insert(head.begin() + 3, {"adds", "bytes added"});
    row("patched file", head);
    for (const auto& f : files) {
      std::vector<std::uint64_t> values{f.data_commands, f.copies,         f.bytes_copied,  f.inserts,       f.bytes_inserted,
                                        f.replaces,      f.bytes_replaced, f.forward_seeks, f.backward_seeks};
      if (compact) values.insert(values.begin() + 3, {f.adds, f.bytes_added});
      std::vector<std::string> cells;
      for (std::uint64_t v : values) cells.push_back(std::to_string(v));
      row(f.name, cells);
    }
  }
  // Ordered by command code, so the same stream gives the same order of names on each run.
  std::map<std::uint8_t, std::uint64_t> control;
  std::uint64_t data_commands = 0;
  for (const stream::DecodedCommand& c : stream.commands) {
    if (stream::data_kind(c.code) != stream::DataKind::none) ++data_commands;
    else ++control[c.code];
  }
  std::uint64_t control_total = 0;
  std::string parts;
  for (const auto& [code, n] : control) {
    control_total += n;
    parts += " " + std::to_string(n) + " " + std::string(stream::compact_command_name(code)) + ",";
  }
  // Each entry is added as " 2 name,", so two entries read " 2 a, 1 b,"; dropping the last comma
  // and the first space leaves "2 a, 1 b". Without control commands the text is empty, and
  // `substr(1)` on it would throw, hence the test.
  if (!parts.empty()) parts.pop_back();
  out << "control commands: " << control_total << " (" << (parts.empty() ? parts : parts.substr(1)) << ")\n";
  out << "data commands: " << data_commands << '\n';
  if (stream.compact) {
    list_compact_sections(out, stream);
    return;
  }
  out << "image " << stream.image_size << " bytes, data section " << stream.data.size() << " bytes, command section "
      << stream.command_section.size() << " bytes, trailer " << stream::kTrailerSize << " bytes, stream "
      << stream.data.size() + stream.command_section.size() + stream::kTrailerSize << " bytes\n";
}

// The result is a view into `program`, not a copy, so it is valid only as long as those bytes are.
// Throws StreamError when no stream can be located.
std::span<const std::uint8_t> carried_stream(std::span<const std::uint8_t> program) {
  stream::ProgramSpan file(program);
  const stream::StreamPlace place = stream::locate_stream(file, stream::ImageKinds::both);
  if (place.fault != stream::LayoutFault::none) throw stream::StreamError(stream::fault_message(place.fault));
  return program.subspan(static_cast<std::size_t>(place.data_at), static_cast<std::size_t>(place.end - place.data_at));
}

std::vector<std::string> list_program(std::ostream& out, std::span<const std::uint8_t> program, bool summary) {
  const std::span<const std::uint8_t> carried = carried_stream(program);
  stream::DecodedStream stream = stream::decode_program(carried);
  // The decoder was given only the carried bytes, so the size of what precedes them is worked out
  // here. The pointer difference holds because `carried` points into `program`: a stream starting
  // at byte 4096 gives 4096.
  stream.image_size = static_cast<std::uint64_t>(carried.data() - program.data());
  if (!summary) list_commands(out, stream);
  list_summary(out, stream);
  auto problems = check_stream(stream);
  if (problems.empty()) {
    out << "check: every rule and limit holds\n";
    return problems;
  }
  out << "check: " << problems.size() << " problem(s)\n";
  for (const auto& p : problems) out << "  " << p << '\n';
  return problems;
}

}  // namespace velmora::composer
