/*
 * Asks for a key and blocks until one is pressed, provided the shared rule finds the console to be
 * this program's alone.
 */
#include <windows.h>

#include <iterator>

#include "applier/closing_pause.h"

namespace velmora::applier {
namespace {

ConsoleShare this_console(HANDLE input) {
  // Room for two ids is enough, as only a count of exactly one matters.
  DWORD ids[2];
  DWORD mode = 0;
  // GetConsoleMode fails on redirected input, which rules out a keyboard.
  return {static_cast<std::uint32_t>(::GetConsoleProcessList(ids, 2)), ::GetConsoleMode(input, &mode) != 0};
}

}  // namespace

void pause_before_closing() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!waits_before_closing(this_console(input))) return;
  static constexpr wchar_t kAsk[] = L"\npress any key to close this window";
  DWORD written = 0;
  ::WriteConsoleW(::GetStdHandle(STD_OUTPUT_HANDLE), kAsk, static_cast<DWORD>(std::size(kAsk) - 1), &written,
                  nullptr);
  // Keys pressed while the patch ran don't count.
  ::FlushConsoleInputBuffer(input);
  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    // A failed read ends the wait instead of looping forever.
    if (!::ReadConsoleInputW(input, &record, 1, &read) || read == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace velmora::applier
