/*
 * Shows a program's byte output in a top-level window filled by one read-only edit control. The
 * constructor creates the window hidden, Write turns the bytes into wide text with CR LF line ends
 * and appends it, and pending_ carries an unfinished character from one Write to the next.
 * Messages queued for the windows, such as the user's clicks, wait until Idle is called on the
 * thread that built the object.
 */
#include "frontend/console_window_win32.h"

#include <string>

#include "common/wide_text_win32.h"
#include "frontend/resource.h"

namespace velmora {
namespace {

constexpr wchar_t kClassName[] = L"VelmoraConsole";
constexpr int kTextId = 1;

// Console text as the edit control takes it: every line break as CR LF.
std::wstring EditText(const std::string& bytes) {
  std::string lines;
  for (const char c : bytes) {
    // Dropping every CR and making one at each LF gives the same text wherever a piece was split:
    // "a\r" and then "\nb" still come out as a, CR LF, b.
    if (c == '\r') continue;
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return widen(lines);
}

// How many bytes at the end of `text` may begin a character or line end that
// the next piece completes.
std::size_t IncompleteTail(const std::string& text) {
  // Steps back over at most three continuation bytes (10xxxxxx) to the byte before them. Text
  // ending in E2 82 gives k = 1 and a result of 2, while text ending in an ASCII character gives
  // 0.
  std::size_t k = 0;
  while (k < text.size() && k < 3 && (static_cast<unsigned char>(text[text.size() - 1 - k]) & 0xC0) == 0x80) ++k;
  if (k < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - k]) & 0xC0) == 0xC0) return k + 1;
  return 0;
}

// The screen's scale in dots per inch (96 at 100 %).
int ScreenDpi() {
  const HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

}  // namespace

Win32ConsoleWindow::Win32ConsoleWindow() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // The program is DPI-aware: sizes in pixels grow with the scale here.
  const int dpi = ScreenDpi();
  WNDCLASSW type{};
  type.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_PROGRAM));
  type.lpfnWndProc = &Win32ConsoleWindow::WindowProc;
  type.hInstance = instance;
  type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  type.lpszClassName = kClassName;
  ::RegisterClassW(&type);
  window_ = ::CreateWindowExW(0, kClassName, kConsoleTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              ::MulDiv(640, dpi, 96), ::MulDiv(400, dpi, 96),
                              nullptr, nullptr, instance, nullptr);
  text_ = ::CreateWindowExW(0, L"EDIT", L"",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0, 0, 0,
                            window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTextId)), instance, nullptr);
  // A negative height asks for the character height without internal leading: 9 points are 12
  // pixels at 96 dpi and 18 at 144.
  font_ = ::CreateFontW(-::MulDiv(9, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN,
                        L"Consolas");
  const HGDIOBJ font = font_ != nullptr ? static_cast<HGDIOBJ>(font_) : ::GetStockObject(ANSI_FIXED_FONT);
  ::SendMessageW(text_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  ::SendMessageW(text_, EM_SETLIMITTEXT, 0, 0);  // as long as the output is
  RECT area{};
  ::GetClientRect(window_, &area);
  ::MoveWindow(text_, 0, 0, area.right, area.bottom, FALSE);
}

Win32ConsoleWindow::~Win32ConsoleWindow() {
  // Destroying the parent destroys the edit control too, so nothing uses the font any more when it
  // is deleted.
  if (window_ != nullptr) ::DestroyWindow(window_);
  if (font_ != nullptr) ::DeleteObject(font_);
}

LRESULT CALLBACK Win32ConsoleWindow::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    // The procedure is static and has no object to ask, so it finds the edit control by its id.
    case WM_SIZE:
      ::MoveWindow(::GetDlgItem(window, kTextId), 0, 0, LOWORD(l), HIWORD(l), TRUE);
      return 0;
    case WM_CLOSE:  // closing only hides it: the front end goes on
      ::ShowWindow(window, SW_HIDE);
      return 0;
    default:
      return ::DefWindowProcW(window, message, w, l);
  }
}

void Win32ConsoleWindow::ProgramStarted() {
  ::ShowWindow(window_, SW_SHOWNOACTIVATE);
  ::UpdateWindow(window_);
}

void Win32ConsoleWindow::Write(std::string_view output) {
  pending_.append(output);
  const std::size_t hold = IncompleteTail(pending_);
  const std::string ready = pending_.substr(0, pending_.size() - hold);
  pending_.erase(0, pending_.size() - hold);
  const std::wstring text = EditText(ready);
  // An empty selection at the end makes the replacement an append; otherwise text the user had
  // selected would be overwritten.
  const auto end = static_cast<WPARAM>(::GetWindowTextLengthW(text_));
  ::SendMessageW(text_, EM_SETSEL, end, static_cast<LPARAM>(end));
  ::SendMessageW(text_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void Win32ConsoleWindow::Idle() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void Win32ConsoleWindow::Dismiss() {
  ::ShowWindow(window_, SW_HIDE);
  ::SetWindowTextW(text_, L"");
  // A byte still held back would otherwise be joined to the next update's first output.
  pending_.clear();
}

}  // namespace velmora
