// The applier's console texts: its own small formatter and the two output
// routines, `message` for progress on standard output and `fatal` for the one
// error that ends a run.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "applier/platform.h"

namespace velmora::applier {

// One argument of a format: a text for "%s" or a 32-bit number for "%d".
using FormatArg = std::variant<std::string_view, std::uint32_t>;

// Formats `format`: "%s" takes the next argument's text, "%d" the next
// argument's number in decimal (unsigned, every digit); "%" before any other
// character gives that character; a "%" at the end is dropped. A conversion
// with no argument left, or with an argument of the other kind, gives nothing.
// Texts are handled in full, however long.
std::string formattext(std::string_view format, std::initializer_list<FormatArg> args = {});

// Thrown by `fatal` after its message is out (in the library, see
// run_stop.h); run_applier turns it into exit status 255 once open files
// are flushed and closed.
struct Stopped {
  int status;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFatal = 255;

class Console {
 public:
  explicit Console(Platform& platform) : platform_(platform) {}

  // Formats and writes the text to standard output.
  void message(std::string_view format, std::initializer_list<FormatArg> args = {});
  // Formats and writes the text and a line feed to standard error, then ends
  // the run with exit status 255 (stop_run).
  [[noreturn]] void fatal(std::string_view format, std::initializer_list<FormatArg> args = {});

 private:
  Platform& platform_;
};

}  // namespace velmora::applier
