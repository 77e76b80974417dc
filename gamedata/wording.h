// English-like wording for the generated files: readme paragraphs, program
// messages and menu texts about a flight game and its add-on. Deterministic
// for a given source of randomness.
#pragma once

#include <string>

#include "gamedata/random.h"

namespace velmora::gamedata {

// One sentence, capitalised and ending in a full stop.
std::string sentence(Random& random);

// A paragraph of `sentences` sentences, unwrapped.
std::string paragraph(Random& random, int sentences);

// A short program message such as "Unable to load terrain file %s".
std::string program_message(Random& random);

// A section heading such as "Known problems".
std::string heading(Random& random);

// Replaces about `share` of the words of `text` (never the last) by others of
// the vocabulary: an edited paragraph that keeps most of its wording.
std::string reword(Random& random, const std::string& text, double share);

}  // namespace velmora::gamedata
