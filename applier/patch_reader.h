// Access to the patch stream behind the applier's own program image: the
// patch file is opened twice, one buffered reader walking the data section
// (operands) and one the command section (codes), both positioned from the
// 8-byte trailer at the end of the file (in front of the certificate table
// of a signed Windows program), whose lengths must put the stream's first
// byte where the program's image ends (stream/format/program_layout.h). Every byte of either section comes
// through one guarded read that ends the run on an unopened reader
// ("read from unopened patch file") or at the file's end or a failed read
// ("read error on patch file"). The section lengths only position the
// readers: a reader that runs past its section reads on into what follows.
//
// A stream whose command section is the one byte of the compact mark is in
// the compact form (stream/format/compact_format.h): its data section holds four
// sections, each read through its own reader and, when LZMA-coded, its own
// streaming decoder, so that memory stays at the dictionaries plus a small
// constant. Codes then come from the codes section, operands from the
// operands section, literal bytes from the literals and add's bytes from the
// differences, their zero runs expanded as they are read; every section's CRC-32 is checked, and that it was read
// exactly, once the stream's `end` is reached (check_sections_read).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "applier/console.h"
#include "applier/platform/platform.h"
#include "stream/format/compact_format.h"
#include "stream/format/compact_layout.h"
#include "stream/format/lzma_section_decoder.h"

namespace velmora::applier {

// Where the patch file's bytes of one kind come from, in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte, or nothing at the end of the file or on a failed read.
  virtual std::optional<std::uint8_t> next() = 0;
  // The bytes ready from the current position on, getting more first when
  // none are; empty at the end of the file or on a failed read. take(n)
  // consumes n of them.
  virtual std::span<const std::uint8_t> available() = 0;
  virtual void take(std::size_t count) = 0;
};

// One buffered reader over the patch file with its own position.
class SectionReader : public ByteSource {
 public:
  // Reads `file` (which other readers may share) from `position` through a
  // buffer of `buffer_size` bytes.
  SectionReader(std::shared_ptr<InputFile> file, std::uint64_t position, std::size_t buffer_size = 64 * 1024);
  std::optional<std::uint8_t> next() override;
  std::span<const std::uint8_t> available() override;
  void take(std::size_t count) override { cursor_ += count; }

 private:
  bool refill();

  std::shared_ptr<InputFile> file_;
  std::uint64_t position_;  // file offset of buffer_[0]
  std::vector<std::uint8_t> buffer_;
  std::size_t cursor_ = 0;
  std::size_t filled_ = 0;
};

class DecodeAhead;

// One section of a compact stream: its plain bytes, decoded from its coded
// bytes as they are read. Reading past its plain size, coded bytes that run
// out or fail to decode end the run with a message naming the section.
class CompactSection : public ByteSource {
 public:
  // An LZMA-coded section is decoded ahead of its reading (decode_ahead.h),
  // on a worker of `platform`'s when it is large.
  CompactSection(Platform& platform, std::shared_ptr<InputFile> file, std::uint64_t coded_at,
                 const stream::SectionHeader& header, stream::Section section, Console& console);
  ~CompactSection() override;
  std::optional<std::uint8_t> next() override;
  std::span<const std::uint8_t> available() override;
  void take(std::size_t count) override;
  // Ends the run unless every plain and coded byte was read and the plain
  // bytes match the section's CRC-32.
  void check_read_exactly();
  // Ends the run: the section's bytes are damaged.
  [[noreturn]] void damaged(stream::SectionDamage damage);

 private:
  // The decoded bytes ready, ending the run where decoding stopped short.
  std::span<const std::uint8_t> decoded();
  // Hands the bytes taken since the last release back to the decoder or
  // reader, adding them to the checksum: once per piece, not per byte.
  void release();

  std::unique_ptr<SectionReader> coded_;  // stored sections; LZMA ones' is the decoder's
  stream::SectionHeader header_;
  stream::Section section_;
  Console& console_;
  std::unique_ptr<DecodeAhead> decoder_;  // LZMA only
  // The piece available() gave and, within it, the bytes not taken yet.
  std::span<const std::uint8_t> held_, pending_;
  std::uint64_t plain_left_;
  std::uint64_t coded_left_;
  std::uint32_t crc_ = 0;
};

// The differences section's bytes as the differences they stand for, its
// runs of zeros expanded (stream/format/compact_format.h). A malformed run ends the
// run with a message naming the section.
class ZeroRunSource : public ByteSource {
 public:
  ZeroRunSource(CompactSection& coded, Console& console) : coded_(coded), console_(console), runs_(coded) {}
  std::optional<std::uint8_t> next() override;
  std::span<const std::uint8_t> available() override;
  void take(std::size_t count) override { runs_.take(count); }
  // Ends the run unless the last run of zeros was read to its end and the
  // section itself was read exactly (CompactSection::check_read_exactly).
  void check_read_exactly();

 private:
  CompactSection& coded_;
  Console& console_;
  stream::ZeroRunDecoder<CompactSection> runs_;
};

class PatchFile {
 public:
  PatchFile(Platform& platform, Console& console) : platform_(platform), console_(console) {}

  // Opens the patch file at `path` twice, places the stream behind the image
  // (ending the run when the program carries none, or is cut short or
  // damaged at its end), positions both readers and reads the first
  // command code.
  void openpatch(const std::string& path);
  // Closes both readers.
  void closepatch();

  // The command section's length as the trailer gives it (0: no stream).
  std::uint32_t command_length() const { return command_length_; }
  // Whether the stream is in the compact form, and its data section's
  // version (0: the written form).
  bool compact() const { return compact_; }
  std::uint8_t version() const { return version_; }
  bool second_revision() const { return version_ == stream::kCompactVersion2; }

  // Reads the next code of the command section into current_command().
  void readcommand();
  std::uint8_t current_command() const { return current_command_; }

  std::uint8_t readbyte();
  std::uint16_t readword();  // high-order byte first
  std::uint32_t readlong();  // lowest-order byte first
  // A varint of at most 9 bytes (revision 2's numbers, and the
  // program-aware commands' in either revision); a longer one ends the run
  // as a malformed operand.
  std::uint64_t readvarint();
  // A text or name: in revision 1 NUL-terminated (returned without its
  // NUL), in revision 2 its byte length (a varint, 1..stream::kMaxLongName)
  // and bytes.
  std::string readtext();
  // A size, count or distance: readlong's in revision 1, a 64-bit varint in
  // revision 2.
  std::uint64_t readnumber();
  // What takes the pieces of a run: any callable of a byte span, borrowed
  // for the one call it is passed to (nothing copied or allocated).
  class Sink {
   public:
    template <class F>
      requires std::is_invocable_v<F&, std::span<const std::uint8_t>>
    Sink(F&& f)  // NOLINT: implicit, so that a lambda can be passed as it is
        : callable_(&f), call_([](void* c, std::span<const std::uint8_t> piece) {
            (*static_cast<std::remove_reference_t<F>*>(c))(piece);
          }) {}
    void operator()(std::span<const std::uint8_t> piece) const { call_(callable_, piece); }

   private:
    void* callable_;
    void (*call_)(void*, std::span<const std::uint8_t>);
  };
  // Passes the next `count` literal bytes (of an insert or replace) to
  // `sink` in pieces, each through the guarded read's checks.
  void readliterals(std::uint64_t count, const Sink& sink);
  // The same for the next `count` difference bytes of an add (compact form).
  void readdifferences(std::uint64_t count, const Sink& sink);

  // Compact form: ends the run unless each section was read exactly and
  // matches its CRC-32. Nothing to check in the written form.
  void check_sections_read();

 private:
  void open_compact(const std::shared_ptr<InputFile>& file, std::uint64_t data_at, std::uint64_t data_length);
  ByteSource& guarded(ByteSource* source);
  std::uint8_t guarded_read(ByteSource* source);
  void read_run(ByteSource* source, std::uint64_t count, const Sink& sink);

  Platform& platform_;
  Console& console_;
  std::unique_ptr<SectionReader> data_;
  std::unique_ptr<SectionReader> commands_;
  std::array<std::unique_ptr<CompactSection>, stream::kSectionCount> sections_;
  std::unique_ptr<ZeroRunSource> differences_runs_;  // over the differences section
  // Where each kind of byte comes from: the data and command sections in the
  // written form, the four sections in the compact form; null when closed.
  ByteSource* codes_ = nullptr;
  ByteSource* operands_ = nullptr;
  ByteSource* literals_ = nullptr;
  ByteSource* differences_ = nullptr;
  bool compact_ = false;
  std::uint8_t version_ = 0;
  std::uint8_t current_command_ = 0;
  std::uint32_t command_length_ = 0;
};

}  // namespace velmora::applier
