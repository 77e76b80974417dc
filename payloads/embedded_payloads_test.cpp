/*
 * Compares each embedded payload with the composed program file it was built from, then finds the
 * stream at its end and checks its framing. Sections are located by counting back from the last
 * byte, using the lengths in the trailer.
 */
#include "payloads/update_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stream/format/stream_format.h"

namespace velmora {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so tellg() gives the file size.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(EmbeddedPayloads, AreTheComposedProgramsByteForByteWithTheirStreams) {
  struct Case {
    const UpdatePayload& payload;
    const char* file;
    const char* title;
  };
  const Case cases[] = {{BaseUpdatePayload, "base.exe", "update to VX7700 V2.0\n\n"},
                        {ThreeDfxPayload, "3dfx.exe", "Velmora 2.0 to 3DFX update\n\n"},
                        {RenditionPayload, "rendition.exe", "Velmora 2.0 to Rendition update\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::uint8_t> composed = read_file(std::string(VELMORA_PAYLOAD_DIR) + "/" + c.file);
    const std::int32_t count = *c.payload.count;
    // At least nine bytes are needed for the read of end[-9] below to stay inside the array.
    ASSERT_GT(count, 8);
    // Has to stop the test on a mismatch, or memcmp would read past the shorter array.
    ASSERT_EQ(static_cast<std::size_t>(count), composed.size());
    EXPECT_EQ(std::memcmp(c.payload.bytes, composed.data(), composed.size()), 0);

    // The stream behind the image: trailer, a command section ending in
    // `end`, a data section opening with the title.
    const std::uint8_t* end = c.payload.bytes + count;
    const stream::Trailer trailer = stream::read_trailer(std::span<const std::uint8_t, stream::kTrailerSize>(
        end - stream::kTrailerSize, stream::kTrailerSize));
    const std::uint32_t commands = trailer.command_length;
    const std::uint32_t data = trailer.data_length;
    // Added in 64 bits, since two 32-bit lengths could wrap around and pass. The pointers below
    // are in bounds only if this holds.
    ASSERT_LE(std::uint64_t{commands} + data + 8, static_cast<std::uint64_t>(count));
    EXPECT_EQ(end[-9], 0) << "last command is not end";
    // The order is image, data, commands, trailer. With 1000 bytes in all, 100 of commands and 300
    // of data, the data starts at 1000 - 8 - 100 - 300 = 592.
    const std::uint8_t* data_section = end - 8 - commands - data;
    const std::size_t title = std::strlen(c.title);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data_section), title), c.title);
    // The terminating zero shows that the title ends here and is not just the start of a longer
    // one.
    EXPECT_EQ(data_section[title], 0);
  }
}

}  // namespace
}  // namespace velmora
