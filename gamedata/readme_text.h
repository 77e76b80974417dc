// The add-on's "readme.txt": DOS text (CR LF line ends, lines wrapped at 76
// columns) in titled sections. The new version keeps most sections, edits
// some paragraphs, drops a few and adds sections about version 2.0 and the
// accelerator cards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gamedata/random.h"

namespace velmora::gamedata {

struct TextSection {
  std::string title;
  std::vector<std::string> paragraphs;  // unwrapped
};

struct ReadmeText {
  std::string headline;
  std::vector<TextSection> sections;
};

// The release notes of the first version, with enough sections to fill
// `size` bytes.
ReadmeText generate_readme(Random& random, std::uint32_t size);

// Version 2.0's notes: new sections ahead, some paragraphs reworded or
// dropped, more sections at the end until `size` is reached.
ReadmeText evolve_readme(const ReadmeText& old, Random& random, std::uint32_t size);

// The file: exactly `size` bytes (a closing rule of dashes takes up what
// the text leaves), its reference code in the headline steered to
// `checksum`. Throws std::runtime_error if the text does not fit.
std::vector<std::uint8_t> write_readme(const ReadmeText& text, std::uint32_t size, std::uint32_t checksum);

}  // namespace velmora::gamedata
