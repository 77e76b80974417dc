// The generated Velmora installation: every file of the add-on in its old
// version, and the new versions that the base update and the two variant
// updates write, with the names, sizes and checksums that the update scripts
// record. Generation is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::gamedata {

// One generated file; `path` is relative, with "/" between directories.
struct GameFile {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

// Receives each file as it is made, so that not all of them need to be in
// memory at once.
using FileSink = std::function<void(GameFile&& file)>;

// The installation before any update: what the front end and the base
// update's checks accept, plus the files that only the variant updates
// check ("vx7700.exe") and the game's other files ("vok1st.dat", the sound
// drivers, the batch file).
void generate_installation(const FileSink& sink);

// Directories that the installation has beyond those holding its files.
std::vector<std::string> installation_directories();

// The new versions, in three folders:
//   base/       what the base update writes (version 2.0), plus the 2.0
//               "vx7700.exe", which it leaves as it was: together the old
//               versions that the variant updates start from;
//   3dfx/       what the 3DFX update writes;
//   rendition/  what the Rendition update writes.
void generate_new_versions(const FileSink& sink);

}  // namespace velmora::gamedata
