#include "applier/console.h"

#include "applier/run_stop.h"
#include "common/text_format.h"

namespace velmora::applier {

void Console::message(std::string_view format, std::initializer_list<FormatArg> args) {
  clear_percent();
  platform_.write_stdout(formattext(format, args));
}

namespace {

// Steps back over a percentage (of 4 characters at the most), blanks it
// and steps back again: its last n + 8 characters for one of n.
constexpr std::string_view kBackOverPercent = "\b\b\b\b    \b\b\b\b";

}  // namespace

void Console::progress(std::uint64_t percent) {
  if (!on_console_) return;
  std::string text(kBackOverPercent.substr(4 - shown_, shown_));
  const std::string shown = decimal(percent);
  text += shown;
  text += '%';
  platform_.write_stdout(text);
  shown_ = shown.size() + 1;
}

void Console::clear_percent() {
  // Blanked, not only stepped back over: what follows may be shorter.
  if (shown_ != 0) platform_.write_stdout(kBackOverPercent.substr(4 - shown_));
  shown_ = 0;
}

void Console::fatal(std::string_view format, std::initializer_list<FormatArg> args) {
  clear_percent();
  platform_.write_stderr(formattext(format, args) + "\n");
  stop_run(kExitFatal);
}

}  // namespace velmora::applier
