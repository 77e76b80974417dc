// Writing generated files into a directory without ever leaving a partial
// file under a final name.
#pragma once

#include <filesystem>

#include "payloads/gamedata/game_files.h"

namespace velmora::gamedata {

// Writes `file` below `root` (making the directories it needs) through a
// temporary name in the same directory, renamed into place once complete.
// Throws std::runtime_error naming the file on any failure.
void write_game_file(const std::filesystem::path& root, const GameFile& file);

}  // namespace velmora::gamedata
