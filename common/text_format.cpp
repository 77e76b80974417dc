#include "common/text_format.h"

namespace velmora {

std::string decimal(std::uint64_t value) {
  char digits[20];  // 18,446,744,073,709,551,615 has twenty
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string(digits + at, digits + sizeof digits);
}

// By hand rather than with snprintf, which would bring the C library's
// whole formatter into the applier image on Windows.
std::string hex_digits(std::uint32_t value, int digits) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789ABCDEF"[value & 0xF]);
    value >>= 4;
  } while (value != 0 || static_cast<int>(out.size()) < digits);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char ch : text) {
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '"' || ch == '\\') out += std::string("\\") + static_cast<char>(ch);
    else if (ch < 0x20 || ch >= 0x7F) out += "\\x" + hex_digits(ch, 2);
    else out += static_cast<char>(ch);
  }
  return out + "\"";
}

}  // namespace velmora
