#include "frontend/console_window.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ConsoleWindowTest, ShowsOutputAsTextWhateverThePiecesSplit) {
  ConsoleWindow console;
  EXPECT_FALSE(console.isVisible());
  console.ProgramStarted();
  EXPECT_TRUE(console.isVisible());
  EXPECT_TRUE(console.isReadOnly());

  QString emitted;
  QObject::connect(&console, &ConsoleWindow::TextWritten, [&](const QString& text) { emitted += text; });
  // A console line end split between pieces, and a two-byte UTF-8 character
  // split between pieces.
  for (const char* piece : {"patching a ... \r", "\ncompleted\r\n", "caf\xC3", "\xA9\n"}) console.Write(piece);
  EXPECT_EQ(console.toPlainText(), QString::fromUtf8("patching a ... \ncompleted\ncaf\xC3\xA9\n"));
  EXPECT_EQ(emitted, console.toPlainText());

  console.Dismiss();
  EXPECT_FALSE(console.isVisible());
  EXPECT_TRUE(console.toPlainText().isEmpty());
}

}  // namespace
}  // namespace velmora
