/*
 * Measures what follows an image's end and the zero bytes a PE needs before its stream.
 */
#include "stream/format/program_assembly.h"

namespace velmora::stream {

ProgramAssembly assemble_program(std::span<const std::uint8_t> image, std::uint64_t stream_size) {
  ProgramSpan file(image);
  const ProgramLayout layout = program_layout(file, ImageKinds::both);
  ProgramAssembly out;
  out.fault = layout.fault;
  if (layout.fault != LayoutFault::none) return out;
  out.bytes_after_image = image.size() - layout.image_end;
  // Sizes 1001 and 20 leave remainder 5, so 3 bytes; the outer modulo turns 8 into 0.
  if (layout.pe) out.padding = (8 - (image.size() + stream_size) % 8) % 8;
  return out;
}

}  // namespace velmora::stream
