#include "common/text_format.h"

#include <cstdio>

namespace velmora {

std::string hex_digits(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(value));
  return buf;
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
