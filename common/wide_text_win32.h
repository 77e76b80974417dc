// Text for the Windows API: the project's byte strings as UTF-16 and back.
// One rule throughout: bytes are UTF-8 when they are valid UTF-8, else in
// the console's code page (the one DOS names and console output use).
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// `text` as UTF-16, by the rule above.
std::wstring widen(std::string_view text);

// UTF-16 `text` as UTF-8.
std::string narrow(std::wstring_view text);

// The path for a file call that takes `name` (relative to the current
// directory, or absolute) past MAX_PATH: `name` as UTF-16 while its absolute
// path is short enough for every call (under 248 characters), else that
// absolute path in the long form, "\\?\" before it (`\\?\UNC\` before a
// share's), which no call limits to MAX_PATH. The long form is made by the
// rules every call applies to a plain name ("/" as "\", "." left out,
// trailing dots and spaces dropped), so a name means what it always did.
std::wstring long_path(std::string_view name);

}  // namespace velmora
