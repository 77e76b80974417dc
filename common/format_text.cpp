/*
 * Walks the format once, copying plain characters, while each conversion takes the next argument
 * from one cursor that only moves forward.
 */
#include "common/format_text.h"

#include "common/text_format.h"

namespace velmora {

std::string formattext(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i == format.size()) break;  // a trailing "%" is dropped
    const char conversion = format[i];
    if (conversion == 's' || conversion == 'd') {
      if (next == args.end()) continue;
      // The cursor moves before the kind is checked, so a mismatched argument is used up: "%d%s"
      // given two texts prints just the second.
      const FormatArg& arg = *next++;
      if (conversion == 's') {
        if (const auto* text = std::get_if<std::string_view>(&arg)) out += *text;
      } else if (const auto* number = std::get_if<std::uint64_t>(&arg)) {
        out += decimal(*number);
      }
    } else {
      out += conversion;
    }
  }
  return out;
}

}  // namespace velmora
