// Where a patch program's parts lie: the applier image, found from its own
// headers (ELF or PE), then the stream, placed by its trailer, and in a
// signed Windows program the certificate table at the very end of the file.
//
//   image | 0-7 zero bytes (PE only) | data section | command section | trailer | certificate table (signed PE)
//
// (A compact stream's data section of 4 GiB or more carries its length in
// its command section: compact_format.h, "Revision 2".)
// The trailer's lengths must put the data section's first byte exactly where
// the image ends (behind the zero bytes mkpatch puts before a Windows stream
// so that the program's size is a multiple of 8, which a signer needs).
// Anything else is a program cut short in its download or damaged at its
// end, and is refused before a byte of it is interpreted: lengths that point
// into the image would read the image's own bytes as a stream.
//
// Pure and without exceptions: the applier image reads its own file with it,
// and `mkpatch` reads the programs it lists and the images it appends to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "stream/format/stream_format.h"

namespace velmora::stream {

// A program file, read by position.
class ProgramBytes {
 public:
  virtual ~ProgramBytes() = default;
  // The file's size in bytes.
  virtual std::uint64_t size() const = 0;
  // Fills all of `out` from `offset`. False when the read fails or the file
  // holds fewer bytes there.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// A program file held in memory.
class ProgramSpan final : public ProgramBytes {
 public:
  explicit ProgramSpan(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The image kinds a reader knows: the applier image reads only its own
// system's kind.
enum class ImageKinds : std::uint8_t { elf = 1, pe = 2, both = 3 };

// Why a program file's layout is refused. Each has one text (fault_message).
enum class LayoutFault : std::uint8_t {
  none,
  read_failed,             // a read of the program file failed
  unknown_image,           // neither an ELF nor a PE image (of a kind read here)
  image_cut_short,         // the image's headers reach past the file's end
  malformed_image,         // the image's headers contradict themselves
  pe_header_cut_short,     // the PE header ends within the file's first bytes
  unknown_optional_header, // neither PE32 nor PE32+
  optional_header_cut_short,
  section_table_cut_short,
  certificate_entry_damaged,
  certificate_not_aligned,
  certificate_not_at_end,
  certificate_overlaps_image,
  no_stream,               // nothing follows the image
  no_room_for_trailer,     // fewer than 8 bytes follow the image
  stream_reaches_image,    // the trailer's lengths reach into the image
  stream_leaves_gap,       // they leave bytes between the image and the stream
};

// What a message about damage to the patch file starts with.
inline constexpr std::string_view kDamagedPrefix = "patch file damaged: ";
// The whole message of a failed read of the patch file (read_failed), which
// the applier also gives for a failed read of the stream.
inline constexpr std::string_view kReadErrorText = "read error on patch file";
// The whole message of a program with no stream behind its image
// (no_stream), which the applier also gives for a stream without commands.
inline constexpr std::string_view kNoPatchText = "this program carries no patch";

// Whether `fault` is damage to the program file (a program cut short or
// damaged, or no program image): its message is kDamagedPrefix and then
// fault_text. The others are a failed read and a program that carries no
// stream.
bool is_damage(LayoutFault fault);

// What is wrong, for a damage fault; the whole message (kReadErrorText,
// kNoPatchText) for the others; empty for none.
std::string_view fault_text(LayoutFault fault);

// The whole message for `fault`, as the applier prints it and mkpatch
// reports it.
std::string fault_message(LayoutFault fault);

// How many of a PE file's first bytes are read for its headers: the DOS
// header, the PE headers and the section table lie within them in every
// image the linkers write.
inline constexpr std::size_t kPeHeadSize = 4096;

// The most zero bytes mkpatch puts between a Windows image and its stream.
inline constexpr std::uint64_t kMostPePadding = 7;

// Where the image ends and where the bytes appended to it end.
struct ProgramLayout {
  // One past the image's last byte: for an ELF image the furthest end of its
  // header, program headers' file ranges, section headers and sections; for
  // a PE image that of its headers, sections' raw data and symbol table.
  std::uint64_t image_end = 0;
  // Where the appended bytes end: the certificate table of a signed PE
  // program, else the file's end.
  std::uint64_t appended_end = 0;
  bool pe = false;
  LayoutFault fault = LayoutFault::none;  // when not none, the offsets mean nothing
};

// Reads the layout of the program file `file`, an image of one of `kinds`.
// The certificate table entry, where there is one, must be inside the file,
// aligned to 8 bytes, end exactly at the file's end and lie after the image.
ProgramLayout program_layout(ProgramBytes& file, ImageKinds kinds);

// Where a patch program's stream lies.
struct StreamPlace {
  std::uint64_t data_at = 0;      // the data section's first byte
  std::uint64_t commands_at = 0;  // the command section's first byte
  std::uint64_t end = 0;          // one past the trailer
  // The data section's length: the trailer's, or in the long form of a
  // compact stream (compact_format.h) the one its command section carries.
  std::uint64_t data_length = 0;
  bool long_form = false;
  Trailer trailer;
  LayoutFault fault = LayoutFault::none;  // when not none, the rest means nothing
};

// Places the stream of the program file `file` (see the top of this file):
// the trailer's lengths must put the data section's first byte at the
// image's end, or for a PE image behind up to kMostPePadding zero bytes
// there. A compact stream's long form is placed by the data length in its
// command section. no_stream when nothing follows the image.
StreamPlace locate_stream(ProgramBytes& file, ImageKinds kinds);

}  // namespace velmora::stream
