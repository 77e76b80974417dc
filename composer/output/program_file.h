// A patch program written to disk: a bare applier image and a stream behind
// it (stream/format/program_assembly.h), under its final name only once it
// is whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace velmora::composer {

// Writes the applier image at `image` followed by `stream` to `program`,
// executable (a Windows image with the zero bytes between the two that make
// the program's size a multiple of 8, so that it can be signed), through a
// temporary file in the same directory so that no half-written program ever
// carries the final name. Throws ComposeError, writing nothing, when `image`
// is no bare applier image: an ELF or PE image with nothing after its end,
// so that the stream starts where the applier looks for it.
void write_program(const std::filesystem::path& image, std::span<const std::uint8_t> stream,
                   const std::filesystem::path& program);

}  // namespace velmora::composer
