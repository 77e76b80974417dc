// The applier's console texts (formatted by common/format_text.h): the two
// output routines, `message` for progress on standard output and `fatal` for the one
// error that ends a run; and on a console (a terminal) a file's percentage,
// rewritten in place at the end of its line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "applier/platform.h"
#include "common/format_text.h"

namespace velmora::applier {

class Console {
 public:
  explicit Console(Platform& platform) : platform_(platform), on_console_(platform.stdout_is_console()) {}

  // Formats and writes the text to standard output. After a percentage, the
  // line is written again first without it, so that it ends as it would have
  // without one ("patching x ... completed").
  void message(std::string_view format, std::initializer_list<FormatArg> args = {});
  // On a console, shows `percent` ("37%") behind the line's text, in place
  // of the one shown before; elsewhere the output stays as it is.
  void progress(std::uint64_t percent);
  // Whether standard output is a console, where progress is shown.
  bool on_console() const { return on_console_; }
  // Formats and writes the text and a line feed to standard error, then ends
  // the run with exit status 255 (stop_run).
  [[noreturn]] void fatal(std::string_view format, std::initializer_list<FormatArg> args = {});

 private:
  // Writes the line without its percentage, when one is shown.
  void clear_percent();
  // Writes the line again from its start, followed by `end`.
  void rewrite_line(const std::string& end);

  Platform& platform_;
  bool on_console_;
  bool percent_shown_ = false;
  std::string line_;  // what standard output holds since its last line feed (on a console)
};

}  // namespace velmora::applier
