#include "applier/applier.h"

#include "applier/console.h"
#include "applier/file_checksum.h"
#include "applier/interpreter.h"
#include "applier/messages.h"
#include "applier/patch_reader.h"
#include "applier/run_guard.h"
#include "applier/transaction.h"

namespace velmora::applier {
namespace {

// One pass over the stream behind the program image. Returns what the
// survey pass adds up: the room the run needs.
Room run_pass(Platform& platform, Console& console, Transaction& transaction, Pass pass, Room room) {
  PatchFile patch(platform, console);
  patch.openpatch(platform.own_program_path());
  if (patch.command_length() == 0) console.fatal(kNoPatchMessage);
  Interpreter interpreter(platform, console, patch, transaction, pass, room);
  while (patch.current_command() != 0) {
    interpreter.dispatch(patch.current_command());
    patch.readcommand();
  }
  patch.check_sections_read();
  patch.closepatch();
  return interpreter.room();
}

int run(Platform& platform, Console& console, Transaction& transaction) {
  if (!platform.lock_current_directory()) console.fatal(kLockedMessage);
  const std::string own = platform.own_program_path();
  const FileIdentity program = filecrc(platform, console, own, own);
  // A commit that a killed run left half done is finished first; when it was
  // this program's own, the update is complete.
  if (const auto interrupted = finish_interrupted_commit(platform, console); interrupted && *interrupted == program) {
    console.message(kPatchAppliedMessage);
    return kExitSuccess;
  }
  // Nothing is written before the whole stream has been read and checked.
  const Room room = run_pass(platform, console, transaction, Pass::survey, {});
  run_pass(platform, console, transaction, Pass::run, room);
  transaction.commit(program);
  console.message(kPatchAppliedMessage);
  return kExitSuccess;
}

}  // namespace

int run_applier(Platform& platform) {
  Console console(platform);
  Transaction transaction(platform, console);
  struct Run {
    Platform& platform;
    Console& console;
    Transaction& transaction;
  } whole{platform, console, transaction};
  return run_guarded(
      console, transaction,
      [](void* context) {
        Run& r = *static_cast<Run*>(context);
        return run(r.platform, r.console, r.transaction);
      },
      &whole);
}

}  // namespace velmora::applier
