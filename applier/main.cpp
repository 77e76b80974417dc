// The patch applier: a console program that finds the patch stream appended
// to its own program file and applies it in the current directory.
#include <csignal>

#include "applier/applier.h"
#include "applier/closing_pause.h"

int main() {
  // A console closed early must not end a run between a file's check and its
  // replacement; output to it is simply lost.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  auto platform = velmora::applier::make_host_platform();
  const int status = velmora::applier::run_applier(*platform);
  velmora::applier::pause_before_closing();
  return status;
}
