// One run of the applier: take the directory's lock, finish a commit that an
// earlier run left half done, read and check the whole stream behind the
// program's own image, execute it with every change held back, commit the
// changes at once, report. A run that fails leaves the installation as it
// found it.
#pragma once

#include "applier/platform/platform.h"

namespace velmora::applier {

// Runs the patch stream of the program file that `platform` names as its
// own. Returns the exit status: 0 after "\npatch successfully applied\n",
// 255 after a fatal message (the installation then unchanged).
int run_applier(Platform& platform);

}  // namespace velmora::applier
