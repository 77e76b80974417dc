// The applier's own small formatter of message texts, which the tools use as
// well where they report what the applier reports (conversions "%s" and "%d"
// only).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

// One argument of a format: a text for "%s" or a 32-bit number for "%d".
using FormatArg = std::variant<std::string_view, std::uint64_t>;

// Formats `format`: "%s" takes the next argument's text, "%d" the next
// argument's number in decimal (unsigned, every digit); "%" before any other
// character gives that character; a "%" at the end is dropped. A conversion
// with no argument left, or with an argument of the other kind, gives nothing.
// Texts are handled in full, however long.
std::string formattext(std::string_view format, std::initializer_list<FormatArg> args = {});

}  // namespace velmora
