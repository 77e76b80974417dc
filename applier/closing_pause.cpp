#include "applier/closing_pause.h"

namespace velmora::applier {

bool waits_before_closing(ConsoleShare console) { return console.processes == 1 && console.input_is_keyboard; }

#ifndef _WIN32
// A terminal outlives the programs it runs.
void pause_before_closing() {}
#endif

}  // namespace velmora::applier
