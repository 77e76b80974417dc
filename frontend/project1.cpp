// velmora-update: the update program the user starts in the Velmora
// directory. It takes no command-line options, so Qt is given none either.
#include "frontend/application_start.h"

int main(int /*argc*/, char** argv) {
  int qt_argc = 1;
  char name[] = "velmora-update";
  char* qt_argv[] = {argv[0] != nullptr ? argv[0] : name, nullptr};
  return velmora::StartApplication(qt_argc, qt_argv);
}
