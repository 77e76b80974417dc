// How a patch program is put together, the inverse of program_layout.h:
//
//   image | 0-7 zero bytes (PE only) | stream
//
// The image must be bare (nothing follows its end), since the applier takes
// its stream to start where its image ends. A signer pads a Windows program
// to a multiple of 8 bytes before the certificate table; a program that is
// one already keeps its trailer right in front of the table, where the
// applier looks.
//
// Pure and without exceptions, like program_layout.h.
#pragma once

#include <cstdint>
#include <span>

#include "stream/format/program_layout.h"

namespace velmora::stream {

// Where a stream goes behind an image.
struct ProgramAssembly {
  // Zero bytes between the image and the stream.
  std::uint64_t padding = 0;
  // Bytes that already follow the image's end: a patch program or a signed
  // program is no image to append to. Only a bare image (0) is assembled.
  std::uint64_t bytes_after_image = 0;
  // The image's fault, when it is no ELF or PE image; the rest then means
  // nothing.
  LayoutFault fault = LayoutFault::none;
};

// Where a stream of `stream_size` bytes goes behind `image`.
ProgramAssembly assemble_program(std::span<const std::uint8_t> image, std::uint64_t stream_size);

}  // namespace velmora::stream
