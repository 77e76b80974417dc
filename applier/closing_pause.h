// Keeping a patch program's console readable: a program started from
// Explorer gets a console window of its own, which closes the moment the
// program ends, so it waits for a key first. A program started from a
// command prompt or by the update program (whose payloads get a hidden
// console with no keyboard) ends at once.
#pragma once

#include <cstdint>

namespace velmora::applier {

// What the program knows about its console when it is done.
struct ConsoleShare {
  std::uint32_t processes = 0;   // processes attached to it, this one included (0: no console)
  bool input_is_keyboard = false;  // standard input is the console's own input
};

// Whether to wait for a key before ending: only when the console is this
// program's alone and a key can reach it.
bool waits_before_closing(ConsoleShare console);

// On Windows: when waits_before_closing says so, asks "press any key to close
// this window" and waits for a key. Elsewhere, and when it can't tell,
// returns at once.
void pause_before_closing();

}  // namespace velmora::applier
