// When a patch program waits for a key before its console closes.
#include "applier/closing_pause.h"

#include <gtest/gtest.h>

namespace velmora::applier {
namespace {

TEST(ClosingPause, OnlyAProgramAloneOnItsConsoleWaits) {
  struct Case {
    const char* name;
    ConsoleShare console;
    bool waits;
  };
  // Waiting takes both a count of 1 and a true flag. {2, true} and {1, false} each miss one of
  // them, so a check that dropped either half would fail here. A count of 0 doesn't wait either.
  const Case cases[] = {
      {"started from Explorer: a console of its own", {1, true}, true},
      {"started from a command prompt", {2, true}, false},
      {"started by a program sharing its console", {3, true}, false},
      {"hidden console, input from NUL (the update program)", {1, false}, false},
      {"no console", {0, false}, false},
      {"own console, input redirected from a file", {1, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits_before_closing(c.console), c.waits);
  }
}

}  // namespace
}  // namespace velmora::applier
