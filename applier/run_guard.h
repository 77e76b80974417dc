// How a run that meets a fatal error ends: the message is out, what the run
// wrote goes, and the run's exit status is 255. The library (tests, fuzzer,
// the composer's check) unwinds with an exception (stop_by_exception.cpp);
// the applier image is built without exceptions and ends the process instead
// (stop_by_exit.cpp). This is the one place where the two differ.
#pragma once

#include "applier/console.h"
#include "applier/run_stop.h"
#include "applier/transaction.h"

namespace velmora::applier {

// Runs `body(context)` as the run's whole work and returns its exit status.
// When the run is stopped (stop_run, or memory running out), `transaction`
// is discarded and the status is the stop's; the image never returns then.
int run_guarded(Console& console, Transaction& transaction, int (*body)(void* context), void* context);

}  // namespace velmora::applier
