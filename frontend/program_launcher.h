// Starting a program file and waiting for its end: one implementation per
// platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frontend/console_sink.h"

namespace velmora {

// How a start ended.
struct ProgramExit {
  bool started = false;  // the program file was found and began to run
  int status = -1;       // its exit status; -1 when not started or ended abnormally
  int signal = 0;        // the signal that ended it, or 0
};

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;

  // Starts the program file `file`, named relative to the current directory
  // and never looked up along a search path, with `arguments` as its whole
  // argument list (argument zero first), in the front end's current
  // directory and environment. Returns only after the program has ended,
  // with no time limit.
  virtual ProgramExit RunToEnd(const std::string& file, const std::vector<std::string>& arguments) = 0;
};

// The launcher of this platform. With a console, the program's standard
// output and standard error go to it while the program runs, and the
// console's Idle is called during the wait; the console must outlive the
// launcher. Without one (nullptr), the program shares the front end's own
// standard streams.
std::unique_ptr<ProgramLauncher> CreateProgramLauncher(ConsoleSink* console);

}  // namespace velmora
