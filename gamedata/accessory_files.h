// The installation's small files: icons, the Windows program information
// file, the start batch file, the configuration data, the accelerator's
// microcode and the "nolt" marker. Each has the shape of what it stands for;
// those with a recorded checksum steer it in a field that the format leaves
// free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gamedata/random.h"

namespace velmora::gamedata {

// A Windows icon file of 1,078 bytes: 32x32 and 16x16 images in 16 colours.
// `motif` draws the picture (0: the game's emblem, 1: a wrench).
std::vector<std::uint8_t> icon_file(int motif, std::uint32_t checksum);

// A Windows 95 program information file of 967 bytes that starts
// `program` in full screen.
std::vector<std::uint8_t> pif_file(const std::string& title, const std::string& program, std::uint32_t checksum);

// The batch file that starts the game.
std::vector<std::uint8_t> batch_file();

// The marker file "nolt": the letters nolt, a carriage return and a line feed.
std::vector<std::uint8_t> nolt_file();

// The configuration data: key bindings, joystick calibration, screen modes
// and the pilot roster, exactly `size` bytes.
std::vector<std::uint8_t> config_data(Random& random, std::uint32_t size, std::uint32_t checksum);

// Accelerator microcode: a header and 32-bit instruction words, the last
// word a check word steered to `checksum`. `size` must be a multiple of 4.
std::vector<std::uint8_t> microcode(Random& random, std::uint32_t size, std::uint32_t checksum);

}  // namespace velmora::gamedata
