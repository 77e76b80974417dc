// The composition's last stage: the proof that a finished stream rebuilds
// its files, by the applier's own interpreter on the in-memory platform.
#pragma once

#include <vector>

#include "composer/compose/revision_choice.h"
#include "composer/compose/versions.h"
#include "composer/inputs/script.h"

namespace velmora::composer {

// Runs `composed` through the applier's interpreter on the old files (read
// where `versions` maps them), the other old files a revision 2 stream reads
// (where its tree maps them) and the files it removes, and compares every
// file it leaves with its new version: its bytes and, where the script
// carries modes, its executable bit; every removed file must be gone. The
// directories above the script's names are taken from the installation, so
// that a link among them fails here as it would on the player's disk. No
// version is copied, whatever its size. Throws ComposeError naming what the
// stream gets wrong.
void prove_stream(const Script& script, const std::vector<FileVersions>& versions, const ComposedStream& composed);

}  // namespace velmora::composer
