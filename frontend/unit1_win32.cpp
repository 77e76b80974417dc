#include "frontend/unit1_win32.h"

#include <cstdlib>

#include "frontend/resource.h"

namespace velmora {
namespace {

// The program's icon in the window's caption and on the taskbar, each at the
// size the system asks for at the current scale.
void SetProgramIcon(HWND window) {
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  const auto icon = [module](int width, int height) {
    return reinterpret_cast<LPARAM>(::LoadImageW(module, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON,
                                                 ::GetSystemMetrics(width), ::GetSystemMetrics(height), 0));
  };
  ::SendMessageW(window, WM_SETICON, ICON_BIG, icon(SM_CXICON, SM_CYICON));
  ::SendMessageW(window, WM_SETICON, ICON_SMALL, icon(SM_CXSMICON, SM_CYSMICON));
}

}  // namespace

TForm1::TForm1() : launcher_(CreateProgramLauncher(&console_)) {
  window_ = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TFORM1), nullptr,
                                 &TForm1::DialogProc, reinterpret_cast<LPARAM>(this));
}

TForm1::~TForm1() {
  if (window_ != nullptr) ::DestroyWindow(window_);
}

INT_PTR CALLBACK TForm1::DialogProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      ::SetWindowLongPtrW(window, DWLP_USER, l);
      SetProgramIcon(window);
      ::SetFocus(::GetDlgItem(window, IDC_BUTTON1));
      return FALSE;  // the focus is set: Quit
    case WM_COMMAND:
      if (form == nullptr || HIWORD(w) != BN_CLICKED) return FALSE;
      switch (LOWORD(w)) {
        case IDC_BUTTON1: form->Button1Click(); return TRUE;
        case IDC_BUTTON2: form->Button2Click(); return TRUE;
        case IDC_BUTTON3: form->Button3Click(); return TRUE;
        case IDCANCEL: ::DestroyWindow(window); return TRUE;  // Esc closes the window
        default: return FALSE;
      }
    case WM_CLOSE:
      ::DestroyWindow(window);
      return TRUE;
    case WM_DESTROY:
      if (form != nullptr) form->window_ = nullptr;
      ::PostQuitMessage(0);
      return TRUE;
    default:
      return FALSE;
  }
}

void TForm1::Button1Click() { std::exit(-1); }

void TForm1::Button2Click() { Update(ThreeDfxPayload); }

void TForm1::Button3Click() { Update(RenditionPayload); }

void TForm1::Update(const UpdatePayload& variant) {
  // The console keeps its text after the update, for the user to read until
  // they close it; the next update starts it afresh.
  console_.Dismiss();
  ::EnableWindow(window_, FALSE);
  RunUpdate(variant, {BaseUpdatePayload, message_box_, *launcher_, *files_});
  ::EnableWindow(window_, TRUE);
  ::SetFocus(::GetDlgItem(window_, IDC_BUTTON1));
}

}  // namespace velmora
