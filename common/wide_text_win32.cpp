#include "common/wide_text_win32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace velmora {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  UINT page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int n = ::MultiByteToWideChar(page, flags, text.data(), size, nullptr, 0);
  if (n == 0) {
    page = CP_OEMCP;
    flags = 0;
    n = ::MultiByteToWideChar(page, flags, text.data(), size, nullptr, 0);
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(page, flags, text.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace velmora
