// How a run ends early: its fatal message is out, and stop_run ends it with
// an exit status. What happens then differs between the library and the
// image (run_guard.h); the callers see only this.
#pragma once

namespace velmora::applier {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFatal = 255;

// What stop_run throws in the library (tests, fuzzer, the composer's check):
// it unwinds to run_guarded, closing every open file on the way. The image
// has no exceptions and never sees it.
struct Stopped {
  int status;
};

// Ends the run that run_guarded runs with exit status `status`. Returns
// never.
[[noreturn]] void stop_run(int status);

}  // namespace velmora::applier
