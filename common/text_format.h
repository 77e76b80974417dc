// Small texts for messages and listings: numbers in hexadecimal and names
// or texts quoted so that each stays on one readable line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// `value` in decimal, every digit. (The applier's one number formatter:
// std::to_string would bring a table and code per integer type.)
std::string decimal(std::uint64_t value);

// `value` in upper-case hexadecimal with at least `digits` digits, no prefix.
std::string hex_digits(std::uint32_t value, int digits);

// "0x" and the eight hexadecimal digits of `value`: how checksums are shown.
inline std::string hex32(std::uint32_t value) { return "0x" + hex_digits(value, 8); }

// The text in double quotes as C would write it: line feeds, carriage
// returns, quotes and backslashes escaped, other bytes outside printable
// ASCII as \xHH.
std::string quoted(std::string_view text);

}  // namespace velmora
