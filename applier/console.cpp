#include "applier/console.h"

#include "applier/run_stop.h"
#include "common/text_format.h"

namespace velmora::applier {

void Console::message(std::string_view format, std::initializer_list<FormatArg> args) {
  platform_.write_stdout(formattext(format, args));
}

void Console::fatal(std::string_view format, std::initializer_list<FormatArg> args) {
  platform_.write_stderr(formattext(format, args) + "\n");
  stop_run(kExitFatal);
}

}  // namespace velmora::applier
