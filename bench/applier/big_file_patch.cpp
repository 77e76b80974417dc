// big_file_patch OLD NEW IMAGE PROGRAM [IMAGE PROGRAM ...]: a patch program
// for a game-size file past 4 GiB, for the by-hand check
// bench/applier/big_file_check.sh (no benchmark: its work is the disk's).
//
// OLD is the old version of big.dat, of more than 4.75 GiB (a sparse file
// does). The stream, in the compact form's revision 2, checks it, rebuilds
// it with every count, distance and position past 32 bits: one copy of the
// first 4 GiB and more, 8 bytes inserted there, 16 replaced at 4.5 GiB, 4 KiB
// added to at 4.75 GiB and a line appended at the end; and puts it in place.
// NEW is written with the content the program must give big.dat (its zero
// MiBs left as holes), and each PROGRAM is its IMAGE with the stream behind
// it, as mkpatch writes programs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/crc32.h"
#include "composer/compose/compose_stream.h"
#include "composer/inputs/input_file.h"
#include "composer/output/program_file.h"
#include "stream/writer/stream_writer.h"

namespace {

using Bytes = std::span<const std::uint8_t>;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kInsertAt = 4 * kGiB + 100;
constexpr std::uint64_t kReplaceAt = 4 * kGiB + kGiB / 2;
constexpr std::uint64_t kAddAt = 4 * kGiB + 3 * kGiB / 4;
constexpr std::size_t kAddLength = 4096;
constexpr std::size_t kChunk = 1 << 20;

// The old file read from front to back, its checksum kept.
class OldReader {
 public:
  explicit OldReader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(std::string("can't open ") + path);
    size_ = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
  }
  ~OldReader() { ::close(fd_); }
  std::uint64_t size() const { return size_; }
  std::uint64_t at() const { return at_; }
  std::uint32_t crc() const { return crc_; }
  // The next `n` (at most kChunk) bytes.
  Bytes read(std::size_t n) {
    buffer_.resize(n);
    if (::pread(fd_, buffer_.data(), n, static_cast<off_t>(at_)) != static_cast<ssize_t>(n))
      throw std::runtime_error("short read of the old file");
    at_ += n;
    crc_ = velmora::crc32_update(crc_, buffer_.data(), n);
    return buffer_;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t at_ = 0;
  std::uint32_t crc_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// The new file written from front to back, a piece of zeros as a hole, its
// checksum kept.
class NewWriter {
 public:
  explicit NewWriter(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error(std::string("can't create ") + path);
  }
  ~NewWriter() { ::close(fd_); }
  void put(Bytes bytes) {
    crc_ = velmora::crc32_update(crc_, bytes.data(), bytes.size());
    const bool zeros = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    if (!zeros && ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at_)) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("can't write the new file");
    at_ += bytes.size();
  }
  // Gives the file its whole size (a hole at its end included).
  void finish() {
    if (::ftruncate(fd_, static_cast<off_t>(at_)) != 0) throw std::runtime_error("can't size the new file");
  }
  std::uint64_t size() const { return at_; }
  std::uint32_t crc() const { return crc_; }

 private:
  int fd_;
  std::uint64_t at_ = 0;
  std::uint32_t crc_ = 0;
};

// One edit of the old file into the new one.
struct Edit {
  enum Kind { copy, insert, replace, add } kind;
  std::uint64_t count = 0;          // copy: bytes
  std::vector<std::uint8_t> bytes;  // insert, replace: the new bytes; add: the differences
};

std::vector<std::uint8_t> owned(std::string_view s) { return {s.begin(), s.end()}; }

// The edits of an old file of `size` bytes: every count and position past
// 32 bits, and a copy of more than 4 GiB in one command.
std::vector<Edit> edits_for(std::uint64_t size) {
  std::vector<std::uint8_t> differences(kAddLength);
  for (std::size_t k = 0; k < kAddLength; ++k) differences[k] = static_cast<std::uint8_t>(k * 7 + 1);
  const std::vector<std::uint8_t> replacement = owned("REPLACED@4.5GiB!");
  return {
      {Edit::copy, kInsertAt, {}},
      {Edit::insert, 0, owned("INSERTED")},
      {Edit::copy, kReplaceAt - kInsertAt, {}},
      {Edit::replace, 0, replacement},
      {Edit::copy, kAddAt - kReplaceAt - replacement.size(), {}},
      {Edit::add, 0, differences},
      {Edit::copy, size - kAddAt - kAddLength, {}},
      {Edit::insert, 0, owned("appended past the old end\n")},
  };
}

// Writes the new file that `edits` make of the old one.
void build(const std::vector<Edit>& edits, OldReader& old, NewWriter& neu) {
  for (const Edit& e : edits) {
    switch (e.kind) {
      case Edit::copy:
        for (std::uint64_t left = e.count; left > 0;) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
          neu.put(old.read(n));
          left -= n;
        }
        break;
      case Edit::replace:
        old.read(e.bytes.size());
        [[fallthrough]];
      case Edit::insert:
        neu.put(e.bytes);
        break;
      case Edit::add: {
        const Bytes source = old.read(e.bytes.size());
        std::vector<std::uint8_t> sum(e.bytes.size());
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = static_cast<std::uint8_t>(source[k] + e.bytes[k]);
        neu.put(sum);
        break;
      }
    }
  }
  if (old.at() != old.size()) throw std::runtime_error("the edits don't end at the old file's end");
  neu.finish();
}

// The stream's commands for `edits`.
void emit(const std::vector<Edit>& edits, velmora::stream::StreamWriter& w) {
  for (const Edit& e : edits) {
    switch (e.kind) {
      case Edit::copy: w.copy(e.count); break;
      case Edit::insert: w.insert(e.bytes); break;
      case Edit::replace: w.replace(e.bytes); break;
      case Edit::add: w.add(e.bytes); break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: big_file_patch OLD NEW IMAGE PROGRAM [IMAGE PROGRAM ...]\n");
    return 2;
  }
  try {
    OldReader old(argv[1]);
    if (old.size() < kAddAt + kAddLength) throw std::runtime_error("the old file must hold more than 4.75 GiB");
    NewWriter neu(argv[2]);
    const std::vector<Edit> edits = edits_for(old.size());
    build(edits, old, neu);

    // The block as the composer lays it out: checks first, then the target.
    velmora::stream::StreamWriter w(velmora::stream::StreamWriter::Encoding::compact2);
    w.checksource("big.dat", old.size(), old.crc(), neu.size(), neu.crc());
    w.checkspace(neu.size());
    w.opentarget("big.$$$", neu.size());
    w.opensource("big.dat");
    emit(edits, w);
    w.closesource();
    w.closetarget(neu.size(), neu.crc());
    w.movefile("big.$$$", "big.dat");
    w.end();
    const std::vector<std::uint8_t> stream = w.finish_compact();
    for (int k = 3; k + 1 < argc; k += 2) velmora::composer::write_program(argv[k], stream, argv[k + 1]);
    std::printf("old %llu bytes (crc %08X), new %llu bytes (crc %08X), stream %zu bytes\n",
                static_cast<unsigned long long>(old.size()), old.crc(), static_cast<unsigned long long>(neu.size()),
                neu.crc(), stream.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "big_file_patch: %s\n", e.what());
    return 1;
  }
  return 0;
}
