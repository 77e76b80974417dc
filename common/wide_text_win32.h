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

}  // namespace velmora
