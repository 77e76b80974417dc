// Deluxe Paint pictures ("iff/256/gamopts.lbm"): an IFF "PBM " form with a
// bitmap header, a 256-colour map, the paint program's private chunk, colour
// cycling ranges and a ByteRun1-compressed body of chunky pixel rows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gamedata/random.h"

namespace velmora::gamedata {

struct Palette {
  std::array<std::uint8_t, 768> rgb{};
};

// The game's 256-colour palette: ramps of sky, ground, metal and display
// colours.
Palette game_palette(Random& random);

// A copy of `palette` with `changes` entries recoloured.
Palette retouched_palette(const Palette& palette, Random& random, int changes);

// A menu screen of `width` x `height` pixels whose file comes to exactly
// `size` bytes, its private chunk steered to `checksum`. `detail` in [0, 1]
// is the share of artwork (as opposed to flat panels); the encoder lowers it
// until the compressed body fits, and pads the body by writing some runs as
// literals. Throws std::runtime_error if even a flat picture does not fit.
std::vector<std::uint8_t> menu_picture(Random& random, const Palette& palette, std::uint16_t width,
                                       std::uint16_t height, double detail, std::uint32_t size,
                                       std::uint32_t checksum);

}  // namespace velmora::gamedata
