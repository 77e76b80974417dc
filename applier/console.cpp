#include "applier/console.h"

#include "applier/run_stop.h"

namespace velmora::applier {
namespace {

std::string decimal(std::uint32_t value) {
  char digits[10];  // 4,294,967,295 has ten digits
  int at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string(digits + at, digits + sizeof digits);
}

}  // namespace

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
      const FormatArg& arg = *next++;
      if (conversion == 's') {
        if (const auto* text = std::get_if<std::string_view>(&arg)) out += *text;
      } else if (const auto* number = std::get_if<std::uint32_t>(&arg)) {
        out += decimal(*number);
      }
    } else {
      out += conversion;
    }
  }
  return out;
}

void Console::message(std::string_view format, std::initializer_list<FormatArg> args) {
  platform_.write_stdout(formattext(format, args));
}

void Console::fatal(std::string_view format, std::initializer_list<FormatArg> args) {
  platform_.write_stderr(formattext(format, args) + "\n");
  stop_run(kExitFatal);
}

}  // namespace velmora::applier
