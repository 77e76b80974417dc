// The applier's console texts (formatted by common/format_text.h): the two
// output routines, `message` for progress on standard output and `fatal` for the one
// error that ends a run.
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
