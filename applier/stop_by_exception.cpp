// The library's way to stop a run: Stopped unwinds to run_guarded, closing
// every open file on the way, and the transaction is discarded there.
#include <new>

#include "applier/messages.h"
#include "applier/run_guard.h"

namespace velmora::applier {

int run_guarded(Console& console, Transaction& transaction, int (*body)(void* context), void* context) {
  try {
    try {
      return body(context);
    } catch (const std::bad_alloc&) {
      console.fatal(kOutOfMemoryMessage);
    }
  } catch (const Stopped& stop) {
    // The installation stays as it was: what the run wrote goes.
    transaction.discard();
    return stop.status;
  }
}

void stop_run(int status) { throw Stopped{status}; }

}  // namespace velmora::applier
