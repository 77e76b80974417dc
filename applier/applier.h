// One run of the applier: open the patch behind the program's own image,
// execute its commands to the `end` command, report.
#pragma once

#include "applier/platform.h"

namespace velmora::applier {

// Runs the patch stream of the program file that `platform` names as its
// own. Returns the exit status: 0 after "\npatch successfully applied\n",
// 255 after a fatal message.
int run_applier(Platform& platform);

}  // namespace velmora::applier
