// The main window on Windows: the dialog resource IDD_TFORM1 (unit1.rc) with
// a quit button, an update button for each card family and a line of text,
// and the handlers its buttons are bound to.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

#include "frontend/file_services.h"
#include "frontend/console_window_win32.h"
#include "frontend/modal_message_box_win32.h"
#include "frontend/program_launcher.h"
#include "frontend/update_sequence.h"

namespace velmora {

class TForm1 {
 public:
  // Creates the window from its resource, hidden.
  TForm1();
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND Handle() const { return window_; }

  // Ends the process at once with exit status -1 (255 as an 8-bit status).
  void Button1Click();
  // Runs the update for 3DFX cards.
  void Button2Click();
  // Runs the update for Rendition cards.
  void Button3Click();

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM w, LPARAM l);
  // Runs one update with `variant`; the window takes no input until the
  // update's last message box has been dismissed.
  void Update(const UpdatePayload& variant);

  HWND window_ = nullptr;
  Win32ConsoleWindow console_;
  Win32ModalMessageBox message_box_;
  std::unique_ptr<ProgramLauncher> launcher_;
  std::unique_ptr<FileServices> files_ = CreateDiskFileServices();
};

}  // namespace velmora
