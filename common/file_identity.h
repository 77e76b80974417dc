// A file's identity: its size in bytes together with the checksum of its
// whole content. The streams record it for the old and the new version of
// every file they touch; the applier, the composer and the generated game
// data all speak of files by it.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>

#include "common/crc32.h"
#include "common/text_format.h"

namespace velmora {

struct FileIdentity {
  std::uint64_t size = 0;      // bytes
  std::uint32_t checksum = 0;  // crc32 of the whole content
  bool operator==(const FileIdentity&) const = default;
};

// The identity of `content`.
inline FileIdentity identify(std::span<const std::uint8_t> content) {
  return {content.size(), crc32(content)};
}

// "N bytes, checksum 0xXXXXXXXX", for test failures and messages.
inline std::ostream& operator<<(std::ostream& os, const FileIdentity& identity) {
  return os << identity.size << " bytes, checksum " << hex32(identity.checksum);
}

}  // namespace velmora
