// The program's start: the application object, the main window and the
// message loop.
#pragma once

#include <functional>

namespace velmora {

class TForm1;

// The application's title, the caption of the box that shows an exception.
inline constexpr char kApplicationTitle[] = "Velmora update";

// Initialises the application object with `argc`/`argv` (which must outlive
// it), creates the main window, shows it and runs the message loop until
// the window is closed. An exception that escapes these steps or an event
// handler is shown in a box with its text and ".", a stop icon and an OK
// button, and ends the start. Returns 0 in every case that returns.
// `on_shown`, if given, runs once the main window is shown, before the loop
// (for drivers that operate the window themselves).
int StartApplication(int& argc, char** argv, const std::function<void(TForm1&)>& on_shown = {});

}  // namespace velmora
