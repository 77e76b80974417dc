#include "applier/applier.h"

#include <new>

#include "applier/console.h"
#include "applier/interpreter.h"
#include "applier/patch_reader.h"

namespace velmora::applier {
namespace {

int run(Platform& platform, Console& console) {
  PatchFile patch(platform, console);
  Interpreter interpreter(platform, console, patch);
  patch.openpatch(platform.own_program_path());
  while (patch.current_command() != 0) {
    interpreter.dispatch(patch.current_command());
    patch.readcommand();
  }
  patch.closepatch();
  console.message("\npatch successfully applied\n");
  return kExitSuccess;
}

}  // namespace

int run_applier(Platform& platform) {
  Console console(platform);
  try {
    try {
      return run(platform, console);
    } catch (const std::bad_alloc&) {
      console.fatal("out of memory");
    }
  } catch (const Stopped& stop) {
    // Unwinding has flushed and closed any target and source left open.
    return stop.status;
  }
}

}  // namespace velmora::applier
