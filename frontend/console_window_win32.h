// The console window on Windows: a window of the front end's own in which a
// payload's output appears while it runs, fed through a pipe. Unlike a
// program's own console it stays, with its text, until the user closes it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "frontend/console_sink.h"

namespace velmora {

// The console window's title, by which the user (and a test) finds it.
inline constexpr wchar_t kConsoleTitle[] = L"Velmora update console";

class Win32ConsoleWindow final : public ConsoleSink {
 public:
  // A hidden top-level window with a read-only text area.
  Win32ConsoleWindow();
  ~Win32ConsoleWindow() override;
  Win32ConsoleWindow(const Win32ConsoleWindow&) = delete;
  Win32ConsoleWindow& operator=(const Win32ConsoleWindow&) = delete;

  // Shows the window (its text from earlier programs of the same update stays).
  void ProgramStarted() override;
  // Appends the output, its line ends as the edit control shows them.
  void Write(std::string_view output) override;
  // Handles the windows' pending messages, so that they repaint.
  void Idle() override;

  // Hides the window and clears its text, before the next update.
  void Dismiss();

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);

  HWND window_ = nullptr;
  HWND text_ = nullptr;
  HFONT font_ = nullptr;  // the text's, at the screen's scale; null: a stock font
  std::string pending_;  // an incomplete line end or character held back
};

}  // namespace velmora
