/*
 * Widens both strings for MessageBoxW and blocks there; the wide temporaries live until the call
 * returns.
 */
#include "frontend/modal_message_box_win32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "common/wide_text_win32.h"

namespace velmora {
void Win32ModalMessageBox::Show(const std::string& caption, const std::string& text) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK);
}

}  // namespace velmora
