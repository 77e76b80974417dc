#include "applier/console.h"

#include "applier/run_stop.h"
#include "common/text_format.h"

namespace velmora::applier {

void Console::message(std::string_view format, std::initializer_list<FormatArg> args) {
  const std::string text = formattext(format, args);
  clear_percent();
  if (on_console_) {
    line_ += text;
    line_.erase(0, line_.rfind('\n') + 1);  // npos + 1: nothing
  }
  platform_.write_stdout(text);
}

void Console::progress(std::uint64_t percent) {
  if (!on_console_) return;
  rewrite_line(decimal(percent) + "%");
  percent_shown_ = true;
}

void Console::rewrite_line(const std::string& end) { platform_.write_stdout("\r" + line_ + end); }

void Console::clear_percent() {
  // Blanked, not only overwritten: what follows may be shorter than "100%".
  if (percent_shown_) rewrite_line("    \r" + line_);
  percent_shown_ = false;
}

void Console::fatal(std::string_view format, std::initializer_list<FormatArg> args) {
  clear_percent();
  platform_.write_stderr(formattext(format, args) + "\n");
  stop_run(kExitFatal);
}

}  // namespace velmora::applier
