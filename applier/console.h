// The applier's console texts (formatted by common/format_text.h): the two
// output routines, `message` for progress on standard output and `fatal` for the one
// error that ends a run; and on a console (a terminal) a file's percentage,
// written over in place at the end of its line (backspaces, which every
// console takes, so that the line's text needs no keeping).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "applier/platform/platform.h"
#include "common/format_text.h"

namespace velmora::applier {

class Console {
 public:
  explicit Console(Platform& platform) : platform_(platform), on_console_(platform.stdout_is_console()) {}

  // Formats and writes the text to standard output. A percentage shown is
  // blanked first, so that the line ends as it would have without one
  // ("patching x ... completed").
  void message(std::string_view format, std::initializer_list<FormatArg> args = {});
  // On a console, shows `percent` ("37%") behind the line's text, in place
  // of the one shown before; elsewhere the output stays as it is.
  void progress(std::uint64_t percent);
  // Formats and writes the text and a line feed to standard error, then ends
  // the run with exit status 255 (stop_run).
  [[noreturn]] void fatal(std::string_view format, std::initializer_list<FormatArg> args = {});

 private:
  // Blanks the percentage shown, if any, leaving the cursor where it began.
  void clear_percent();

  Platform& platform_;
  bool on_console_;
  std::size_t shown_ = 0;  // characters of the percentage shown at the line's end
};

}  // namespace velmora::applier
