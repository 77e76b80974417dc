// velmora-update.exe: the update program the user starts in the Velmora
// directory on Windows. It shows the main window and runs the message loop
// until the window is closed (exit status 0); the quit button ends it at
// once with -1.
#include "frontend/unit1_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  velmora::TForm1 form;
  if (form.Handle() == nullptr) return 1;
  ::ShowWindow(form.Handle(), show);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The dialog's own keys: Tab between the buttons, Space and Enter on them.
    if (form.Handle() != nullptr && ::IsDialogMessageW(form.Handle(), &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
