// Where a started program's console output goes while the front end waits
// for it. The front end has no console of its own, so a window system shows
// the output in a console window; the update logic never reads it.
#pragma once

#include <string_view>

namespace velmora {

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;

  // A program has been started; its output follows. Called once per start,
  // before the first Write for that program.
  virtual void ProgramStarted() = 0;

  // The next piece of the program's output, standard output and standard
  // error merged in the order written. Pieces split text anywhere, even
  // inside a line or a multi-byte character.
  virtual void Write(std::string_view output) = 0;

  // Called at short intervals (at most 50 ms apart) while the program runs,
  // so that a window system can repaint. Must return promptly and must not
  // start another program.
  virtual void Idle() = 0;
};

}  // namespace velmora
