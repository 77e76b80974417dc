// The application start, each case in a child process of its own: how the
// process ends when the window closes, when the quit button is pressed, and
// when an exception escapes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "frontend/application_start.h"
#include "frontend/unit1.h"

// The quit button ends the process while the application object lives, so
// what fontconfig holds for it is never given back; under LeakSanitizer that
// is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velmora {
namespace {

// Runs the start with `on_shown` on the offscreen platform and ends the
// process with the start's result.
[[noreturn]] void Start(const std::function<void(TForm1&)>& on_shown) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static char name[] = "velmora-update";
  static char* argv[] = {name, nullptr};
  static int argc = 1;
  std::exit(StartApplication(argc, argv, on_shown) == 0 ? 0 : 99);
}

// Prints the first message box that appears to standard error, then
// presses its OK button.
void AnswerTheFirstBox() {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible()) continue;
      std::fprintf(stderr, "box [%s] [%s] icon=%d buttons=%d\n", qPrintable(box->windowTitle()),
                   qPrintable(box->text()), static_cast<int>(box->icon()), static_cast<int>(box->buttons().size()));
      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    }
  });
  timer->start(10);
}

class ApplicationStartTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ApplicationStartTest, ClosingTheWindowEndsWithStatusZero) {
  EXPECT_EXIT(Start([](TForm1& form) { QTimer::singleShot(0, &form, &QWidget::close); }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ApplicationStartTest, QuitButtonEndsAtOnceWithStatus255) {
  EXPECT_EXIT(Start([](TForm1& form) {
                QTimer::singleShot(0, &form, [&form] { QTest::mouseClick(form.Button1, Qt::LeftButton); });
              }),
              ::testing::ExitedWithCode(255), "");
}

TEST_F(ApplicationStartTest, AnEscapingExceptionIsShownAndTheStartReturnsZero) {
  const char* const expected = "box \\[Velmora update\\] \\[disk on fire\\.\\] icon=3 buttons=1";
  // From an event handler inside the message loop.
  EXPECT_EXIT(Start([](TForm1& form) {
                AnswerTheFirstBox();
                QTimer::singleShot(0, &form, [] { throw std::runtime_error("disk on fire"); });
              }),
              ::testing::ExitedWithCode(0), expected);
  // From the start's own steps, before the loop runs.
  EXPECT_EXIT(Start([](TForm1&) {
                AnswerTheFirstBox();
                throw std::runtime_error("disk on fire");
              }),
              ::testing::ExitedWithCode(0), expected);
}

}  // namespace
}  // namespace velmora
