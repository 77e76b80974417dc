// Large game-like file pairs for the benchmarks: an archive of
// this machine's own programs and libraries (under /usr/bin and /usr/lib,
// in a fixed order) as the old file, and its next release as the new one:
// entries deleted, moved and replaced, new ones inserted, scattered bytes
// changed, addresses in code shifted, short runs inserted and cut inside
// entries, and data appended at the end. Built once per size and kept in a
// cache in the build tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::bench {

struct LargePair {
  std::filesystem::path old_file;
  std::filesystem::path new_file;
};

// "64M", "1G", "300000" (K, M and G count in 1024s): a size in bytes; 0
// for a text that is none.
std::uint64_t parse_size(const std::string& text);

// The pair whose old file has `size` bytes, under `cache`/<size>/ (old/ and
// new/, one file of one name in each). Made there when missing or made from
// other source files (the machine's /usr changed); the same source files
// give the same pair, byte for byte. Throws std::runtime_error when no
// source file can be read or the pair can't be written.
LargePair large_pair(std::uint64_t size, const std::filesystem::path& cache);

}  // namespace velmora::bench
