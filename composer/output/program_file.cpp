/*
 * Joins an applier image and a patch stream into one executable file. The image is read whole and
 * checked before anything is written, so a refused image leaves the program path untouched. The
 * same check yields the padding, and image, zeros and stream then go out in a single atomic write.
 */
#include "composer/output/program_file.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "composer/inputs/input_file.h"
#include "composer/inputs/script.h"
#include "stream/format/program_assembly.h"

namespace velmora::composer {

namespace {

// Where `stream_size` bytes go behind the image at `image`. Throws
// ComposeError unless it is a bare applier image.
stream::ProgramAssembly assemble(const std::filesystem::path& image, std::span<const std::uint8_t> bytes,
                                 std::uint64_t stream_size) {
  const stream::ProgramAssembly assembly = stream::assemble_program(bytes, stream_size);
  if (assembly.fault != stream::LayoutFault::none)
    throw ComposeError(image.string() + ": not an applier image (" + stream::fault_message(assembly.fault) + ")");
  if (assembly.bytes_after_image != 0)
    throw ComposeError(image.string() + ": not a bare applier image: " + std::to_string(assembly.bytes_after_image) +
                       " bytes follow its image (a patch program or a signed program is no image to append to)");
  return assembly;
}

}  // namespace

void write_program(const std::filesystem::path& image, std::span<const std::uint8_t> stream,
                   const std::filesystem::path& program) {
  const std::vector<std::uint8_t> bytes = read_whole_file(image);
  // A Windows image of 1000 bytes with a 21-byte stream takes three zeros, for 1024 in all.
  const std::vector<std::uint8_t> zeros(assemble(image, bytes, stream.size()).padding, 0);
  // Turns write failures into ComposeError. The image check stands outside the try, so its own
  // error passes through unchanged.
  try {
    write_file_atomically(program, {bytes, zeros, stream}, 0755);
  } catch (const std::runtime_error& e) {
    throw ComposeError(e.what());
  }
}

}  // namespace velmora::composer
