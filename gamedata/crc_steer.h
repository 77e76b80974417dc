// Steering a file's checksum: the installation's CRC (register from 0, no
// final inversion) is linear over GF(2) in the file's bits, so flipping a
// chosen set of free bits moves it to any wanted value once the free bits'
// effects span all 32 bits of the register. Four whole bytes always do;
// text files use more bytes with fewer free bits each, so that they stay
// printable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velmora::gamedata {

// One byte whose `mask` bits the steering may change.
struct FreeByte {
  std::size_t position;
  std::uint8_t mask;
};

// Changes only the free bits of `data` so that crc32(data) == target.
// Where several settings reach the target, the first one (in a fixed order,
// at most 4096 tried) for which `acceptable` holds on every free byte is
// taken, else the first one. Throws std::runtime_error when the free bits
// cannot reach the target (they do not span the register), or when more
// than 64 free bits are given.
void steer_crc(std::span<std::uint8_t> data, std::span<const FreeByte> free, std::uint32_t target,
               const std::function<bool(std::uint8_t)>& acceptable = {});

// Four whole bytes at `position` (inside `data`) set so that
// crc32(data) == target; always possible.
void steer_crc_at(std::span<std::uint8_t> data, std::size_t position, std::uint32_t target);

// `count` bytes from `position`, each kept within 0x40..0x5F (upper-case
// letters and @[\]^_), letters preferred: a stamp that stays readable text.
void steer_crc_text(std::span<std::uint8_t> data, std::size_t position, std::size_t count, std::uint32_t target);

}  // namespace velmora::gamedata
