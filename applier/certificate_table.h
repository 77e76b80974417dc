// Where the bytes appended to a program image end. A signed Windows program
// carries its signature in a certificate table at the very end of the file,
// after what was appended to the image; the optional header's security
// directory entry gives that table's file offset and size. Everything else
// (an unsigned program, an image that is not a PE file) ends at the file's
// end. Pure: the caller reads the file's first bytes and passes its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::applier {

// How many of a file's first bytes appended_end looks at: the DOS header,
// the PE headers and the section table lie within them in every image the
// linkers write.
inline constexpr std::size_t kImageHeadSize = 4096;

// The end of a program file's appended bytes, or why the file is refused.
struct AppendedEnd {
  std::uint64_t offset = 0;    // where the appended bytes end (valid when fault is empty)
  std::string_view fault;      // empty, or what is wrong with the certificate table entry
};

// Takes `head`, the first bytes of a file (up to kImageHeadSize of them), and
// the file's size. Returns the file's size when the file is not a PE image
// or has no certificate table, and the table's offset when its entry is
// plausible: inside the file, aligned to 8 bytes, ending exactly at the
// file's end and lying after every section. Returns a fault text instead
// when the PE headers are cut short or the entry is implausible.
AppendedEnd appended_end(std::span<const std::uint8_t> head, std::uint64_t file_size);

}  // namespace velmora::applier
