// Signed Windows programs on the in-memory platform: the stream is found in
// front of the certificate table, and a damaged table entry is refused.
#include "applier/tests/applier_test_fixture.h"
#include "stream/format/test_images.h"

namespace velmora::applier {
namespace {

using stream::testing::PeShape;

class SignedProgramTest : public ApplierTest {
 protected:
  // A PE image, the demo stream padded in front to a multiple of 8 bytes as
  // mkpatch writes it, and a certificate table of `table_size` bytes that
  // the image's entry describes as `entry_size`.
  RunResult run_signed(std::uint32_t table_size, std::uint32_t entry_size) {
    const std::size_t padding = (8 - (PeShape::kSize + kDemoStream.size()) % 8) % 8;
    const std::uint32_t table_at = static_cast<std::uint32_t>(PeShape::kSize + padding + kDemoStream.size());
    const std::vector<std::uint8_t> image = stream::testing::pe_image({.table_at = table_at, .table_size = entry_size});
    std::vector<std::uint8_t> rest(padding, 0);
    rest.insert(rest.end(), kDemoStream.begin(), kDemoStream.end());
    rest.resize(rest.size() + table_size, 0x30);  // the signature's bytes
    return run_bytes(rest, 1u << 30, image);
  }
};

TEST_F(SignedProgramTest, StreamIsFoundInFrontOfTheTable) {
  const auto r = run_signed(0x2F8, 0x2F8);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("new.txt"), "abc");
}

TEST_F(SignedProgramTest, DamagedEntryIsRefusedAndNothingChanges) {
  write_file("keep.txt", "as it was");
  const auto r = run_signed(0x2F8, 0x300);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "patch file damaged: its certificate table does not end at the end of the file\n");
  EXPECT_FALSE(exists("new.txt"));
  EXPECT_FALSE(exists("new.$$$"));
  EXPECT_EQ(read_file("keep.txt"), "as it was");
}

}  // namespace
}  // namespace velmora::applier
