/*
 * Turns a list of edits into stream commands, and separately prices such a list without writing
 * anything. Writing follows the old file's cursor from edit to edit, since an add is stored as
 * differences from the old bytes found there.
 */
#include "composer/edit_writer.h"

#include <vector>

#include "composer/diff/delta_cost.h"

namespace velmora {

namespace {

// new minus old, byte by byte, modulo 256.
std::vector<std::uint8_t> differences(std::span<const std::uint8_t> old, std::span<const std::uint8_t> neu) {
  std::vector<std::uint8_t> out(neu.size());
  // Reads old[k] for each new byte, so `old` must be at least as long as `neu`. The cast wraps:
  // new 3 less old 250 is -247, stored as 9.
  for (std::size_t k = 0; k < neu.size(); ++k) out[k] = static_cast<std::uint8_t>(neu[k] - old[k]);
  return out;
}

}  // namespace

void write_edits(StreamWriter& writer, std::span<const DeltaEdit> edits, std::span<const std::uint8_t> old,
                 std::span<const std::uint8_t> neu) {
  std::size_t cursor = 0;
  for (const DeltaEdit& e : edits) {
    // Meaningless for a backward seek, whose negative value wraps here; that case uses e.value
    // instead.
    const auto length = static_cast<std::size_t>(e.value);
    switch (e.kind) {
      case DeltaEdit::Kind::copy:
        writer.copy(length);
        cursor += length;
        break;
      case DeltaEdit::Kind::replace:
        writer.replace(neu.subspan(e.offset, length));
        cursor += length;
        break;
      // An insert consumes no old bytes, so the cursor stays.
      case DeltaEdit::Kind::insert: writer.insert(neu.subspan(e.offset, length)); break;
      case DeltaEdit::Kind::seek:
        writer.seek(e.value);
        // Summed as signed so that a seek can go back: 100 and -30 give 70.
        cursor = static_cast<std::size_t>(static_cast<std::int64_t>(cursor) + e.value);
        break;
      case DeltaEdit::Kind::add:
        writer.add(differences(old.subspan(cursor, length), neu.subspan(e.offset, length)));
        cursor += length;
        break;
    }
  }
}

std::uint64_t edits_stream_size(std::span<const DeltaEdit> edits) {
  std::uint64_t size = 0;
  for (const DeltaEdit& e : edits) {
    const auto v = static_cast<std::uint64_t>(e.value);
    switch (e.kind) {
      case DeltaEdit::Kind::copy: size += delta::copy_cost(v); break;
      case DeltaEdit::Kind::replace:
      case DeltaEdit::Kind::insert:
      // An add carries one difference per byte covered, so it is priced by length like the other
      // two.
      case DeltaEdit::Kind::add: size += delta::literal_cost(v); break;
      case DeltaEdit::Kind::seek: size += delta::seek_cost(e.value); break;
    }
  }
  return size;
}

}  // namespace velmora
