// The long form of a path, which Windows needs for every file call past
// MAX_PATH (260 characters) and Wine does not: under Wine a call given the
// plain name works as well, so the form itself is checked here.
#include "common/wide_text_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace velmora {
namespace {

std::wstring current_directory() {
  std::wstring path(::GetCurrentDirectoryW(0, nullptr), L'\0');
  path.resize(::GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return path;
}

// Short names go to the system as they always did; from an absolute path
// of 248 characters on, which CreateDirectoryW refuses in plain form, the
// long form.
TEST(LongPath, TakesTheLongFormOnlyPastWhatEveryCallTakesPlain) {
  const std::wstring here = current_directory() + L"\\";
  ASSERT_LT(here.size(), 200u);
  const std::string plain_limit(247 - here.size(), 'p');
  const std::string deep = std::string(200, 'a') + "/./" + std::string(255, 'b') + "\\caf\xC3\xA9 .";
  const std::wstring wide_deep = std::wstring(200, L'a') + L"\\" + std::wstring(255, L'b') + L"\\caf\u00e9";
  const std::string past_max(300, 'f');
  const std::wstring wide_past_max(300, L'f');
  const struct {
    std::string name;
    std::wstring path;
  } cases[] = {
      {"sub/dir\\./file.$$$", L"sub/dir\\./file.$$$"},
      {"NUL", L"NUL"},
      {plain_limit, std::wstring(plain_limit.begin(), plain_limit.end())},
      {plain_limit + "q", L"\\\\?\\" + here + std::wstring(plain_limit.begin(), plain_limit.end()) + L"q"},
      {deep, L"\\\\?\\" + here + wide_deep},  // separators, ".", trailing dot and space as a plain name has them
      {"C:\\" + past_max, L"\\\\?\\C:\\" + wide_past_max},
      {"\\\\?\\C:\\" + past_max, L"\\\\?\\C:\\" + wide_past_max},
      {"\\\\server\\share\\" + past_max, L"\\\\?\\UNC\\server\\share\\" + wide_past_max},
      {"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + "... (" + std::to_string(c.name.size()) + " bytes)");
    EXPECT_EQ(long_path(c.name), c.path);
  }
}

}  // namespace
}  // namespace velmora
