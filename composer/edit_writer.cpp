#include "composer/edit_writer.h"

#include "composer/delta_cost.h"

namespace velmora {

void write_edits(StreamWriter& writer, std::span<const DeltaEdit> edits, std::span<const std::uint8_t> neu) {
  for (const DeltaEdit& e : edits) {
    const auto length = static_cast<std::size_t>(e.value);
    switch (e.kind) {
      case DeltaEdit::Kind::copy: writer.copy(length); break;
      case DeltaEdit::Kind::replace: writer.replace(neu.subspan(e.offset, length)); break;
      case DeltaEdit::Kind::insert: writer.insert(neu.subspan(e.offset, length)); break;
      case DeltaEdit::Kind::seek: writer.seek(e.value); break;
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
      case DeltaEdit::Kind::insert: size += delta::literal_cost(v); break;
      case DeltaEdit::Kind::seek: size += delta::seek_cost(e.value); break;
    }
  }
  return size;
}

}  // namespace velmora
