// Runs work in a child process and measures it as a whole: wall time and
// the child's peak resident memory. The benchmarks compare programs by it.
#pragma once

#include <functional>

namespace velmora {

struct ChildMeasure {
  int wait_status = 0;  // as waitpid reports it
  double seconds = 0;   // wall time from fork to the child's end
  long peak_kib = 0;    // the child's peak resident set, KiB

  // Whether the child exited with status 0.
  bool succeeded() const;
};

// Forks, runs `child` in the child process and ends it with the status
// `child` returns (a `child` that execs a program never returns), waits for
// it and measures it. A failed fork yields a wait status of -1.
//
// A child's peak counts the pages it shares with this process when forked:
// measure a program from a small process if its own peak matters.
ChildMeasure run_measured(const std::function<int()>& child);

}  // namespace velmora
