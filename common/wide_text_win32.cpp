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

std::wstring long_path(std::string_view name) {
  // CreateDirectoryW takes 12 characters less than MAX_PATH (room for an 8.3
  // name inside): the plain form holds for every call below that.
  constexpr DWORD kPlainPathLimit = MAX_PATH - 12;
  std::wstring plain = widen(name);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(plain.c_str(), MAX_PATH, full.data(), nullptr);
  if (n >= MAX_PATH) {  // the room it needs
    full.resize(n);
    n = ::GetFullPathNameW(plain.c_str(), n, full.data(), nullptr);
  }
  if (n < kPlainPathLimit || n >= full.size()) return plain;  // short, or not made absolute
  full.resize(n);
  if (!full.starts_with(L"\\\\")) return full.insert(0, L"\\\\?\\");  // C:\...
  if (full[2] == L'?' || full[2] == L'.') return full;               // in the long form already
  return full.replace(0, 2, L"\\\\?\\UNC\\");                         // \\server\share\...
}

}  // namespace velmora
