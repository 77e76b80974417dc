// The main window on Qt's offscreen platform: its parts, and whole updates
// started through its buttons, answered message box by message box. Built
// twice: with stand-in payloads on a stand-in installation, and, once they
// exist, with the real payloads on a generated installation
// (VELMORA_GAMEDATA names the generator).
#include "frontend/unit1.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdlib>

#include "frontend/frontend_test_support.h"
#include "frontend/payload_launch.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::MakeFileOfSize;

// What a message box showed, and the state of the windows while it did.
struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon;
  int buttons;
  bool has_ok;
  // Taken while the box is open, since Update enables the window again before the click that
  // started it returns.
  bool main_window_enabled;
  bool console_visible;
  QString console_text;
};

// Answers every message box that appears (from inside its modal loop) by
// recording it, running `while_shown`, and pressing its OK button.
class BoxAnswerer {
 public:
  // The box's modal loop runs inside the test's own mouse click, so the test cannot press OK
  // itself; the timer fires within that loop. Construct this before clicking, or the click waits
  // for an answer that does not come.
  BoxAnswerer(TForm1& form, std::function<void(QMessageBox&)> while_shown = {})
      : form_(form), while_shown_(std::move(while_shown)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { AnswerOpenBoxes(); });
    timer_.start(10);
  }
  std::vector<SeenBox> seen;

 private:
  void AnswerOpenBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      // A dismissed box may still be among the top-level widgets; skipping hidden ones keeps it
      // from being recorded twice.
      if (box == nullptr || !box->isVisible()) continue;
      seen.push_back({box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size()),
                      box->button(QMessageBox::Ok) != nullptr, form_.isEnabled(), form_.Console().isVisible(),
                      form_.Console().toPlainText()});
      if (while_shown_) while_shown_(*box);
      if (QAbstractButton* ok = box->button(QMessageBox::Ok)) QTest::mouseClick(ok, Qt::LeftButton);
    }
  }
  TForm1& form_;
  std::function<void(QMessageBox&)> while_shown_;
  // Declared last and so destroyed first: no timeout can reach the members above after they are
  // gone.
  QTimer timer_;
};

void SaveScreenshot(QWidget& window, const char* name) {
  fs::create_directories(VELMORA_SCREENSHOT_DIR);
  const std::string path = std::string(VELMORA_SCREENSHOT_DIR) + "/" + VELMORA_SCREENSHOT_PREFIX + name;
  EXPECT_TRUE(window.grab().save(QString::fromStdString(path))) << path;
}

class MainWindowTest : public testing::ScratchDirTest {
 protected:
  void MakeInstallation() {
#ifdef VELMORA_GAMEDATA
    const std::string command = std::string(VELMORA_GAMEDATA) + " install " + dir().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
#else
    MakeFileOfSize(kFirstInstallationFile, kFirstInstallationSize);
    MakeFileOfSize(kSecondInstallationFile, kSecondInstallationSize);
    for (const char* name : {"adlib.mdi", "adlibg.mdi", kObsoleteBatchFile}) std::ofstream(name) << "x";
#endif
  }

  void SetUp() override {
    testing::ScratchDirTest::SetUp();
    form_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
  }

  TForm1 form_;
};

TEST_F(MainWindowTest, FormComesFromItsDescription) {
  EXPECT_EQ(form_.windowTitle(), "Velmora update");
  EXPECT_EQ(form_.findChild<QPushButton*>("Button1"), form_.Button1);
  EXPECT_EQ(form_.findChild<QPushButton*>("Button2"), form_.Button2);
  EXPECT_EQ(form_.findChild<QPushButton*>("Button3"), form_.Button3);
  EXPECT_EQ(form_.findChild<QLabel*>("Label1"), form_.Label1);
  EXPECT_EQ(form_.Button1->text(), "Quit");
  EXPECT_EQ(form_.Button2->text(), "Update for 3DFX");
  EXPECT_EQ(form_.Button3->text(), "Update for Rendition");
  EXPECT_TRUE(form_.Label1->text().contains("run in the Velmora directory"));
  EXPECT_FALSE(form_.Console().isVisible());
  SaveScreenshot(form_, "main-window.png");
}

TEST_F(MainWindowTest, EachUpdateButtonRunsAWholeUpdate) {
  struct Case {
    const char* what;
    QPushButton* TForm1::*button;
    const char* title;
    std::uintmax_t program_size;  // of "_vx7700.exe" after a real update
  };
  const Case cases[] = {
      {"3DFX", &TForm1::Button2, "Velmora 2.0 to 3DFX update", 2'569'210},
      {"Rendition", &TForm1::Button3, "Velmora 2.0 to Rendition update", 2'349'186},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first update removes kSecondInstallationFile, so without a fresh directory the Rendition
    // case would not find an original installation and would not run the base payload.
    for (const fs::directory_entry& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    MakeInstallation();
    BoxAnswerer answerer(form_, [&](QMessageBox& box) {
      if (c.button != &TForm1::Button2) return;
      SaveScreenshot(form_.Console(), "console-window.png");
      SaveScreenshot(box, "message-box.png");
    });
    // Returns only after the whole update, because the handler runs RunUpdate to its end and the
    // box is answered inside it.
    QTest::mouseClick(form_.*c.button, Qt::LeftButton);

    ASSERT_EQ(answerer.seen.size(), 1u);
    const SeenBox& box = answerer.seen[0];
    EXPECT_EQ(box.caption, "Velmora update");
    EXPECT_EQ(box.text, "update completed");
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttons, 1);
    EXPECT_TRUE(box.has_ok);
    EXPECT_FALSE(box.main_window_enabled) << "no input while the update runs";
    EXPECT_TRUE(box.console_visible) << "the console stays readable until the box is dismissed";
    const QString base_title = "update to VX7700 V2.0";
    EXPECT_TRUE(box.console_text.startsWith(base_title)) << box.console_text.toStdString();
    EXPECT_GT(box.console_text.indexOf(c.title), box.console_text.indexOf("patch successfully applied"));
    // One for the base payload and one for the variant; text left over from the 3DFX update would
    // make it four in the Rendition case.
    EXPECT_EQ(box.console_text.count("patch successfully applied"), 2);
    EXPECT_FALSE(box.console_text.contains('\r'));

    EXPECT_TRUE(form_.isEnabled());
    EXPECT_TRUE(form_.Console().isVisible()) << "readable until the user closes it";
    EXPECT_TRUE(form_.Console().toPlainText().startsWith(base_title)) << "this update's text only";
    EXPECT_FALSE(fs::exists(kSecondInstallationFile));
    EXPECT_FALSE(fs::exists(kPayloadFile));
#ifdef VELMORA_GAMEDATA
    EXPECT_EQ(fs::file_size(kFirstInstallationFile), c.program_size);
#endif
  }
}

TEST_F(MainWindowTest, AFailedBaseUpdateIsReportedAndTheConsoleShowsWhy) {
  MakeInstallation();
  fs::remove("adlib.mdi");
  BoxAnswerer answerer(form_, [](QMessageBox& box) { SaveScreenshot(box, "failure-message-box.png"); });
  QTest::mouseClick(form_.Button2, Qt::LeftButton);

  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].text, QString(kPayloadFailedMessage) + "; " + kNothingChangedMessage);
  EXPECT_TRUE(answerer.seen[0].console_visible);
  EXPECT_TRUE(form_.Console().isVisible());
  EXPECT_TRUE(answerer.seen[0].console_text.contains("couldn't find files to update"));
  EXPECT_FALSE(answerer.seen[0].console_text.contains("Velmora 2.0 to 3DFX update"));
  // The obsolete files are deleted only after a successful base update, so the installation is
  // still recognised on the next try.
  EXPECT_TRUE(fs::exists(kSecondInstallationFile));
  EXPECT_TRUE(form_.isEnabled());
}

TEST_F(MainWindowTest, OutsideTheInstallationNothingRuns) {
  // No MakeInstallation here: with the first file absent FindInstallation gives unknown, and
  // RunUpdate returns before it writes the probe or a payload. That is why the console stays
  // hidden and the directory empty.
  BoxAnswerer answerer(form_);
  QTest::mouseClick(form_.Button3, Qt::LeftButton);
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].text, "please copy to the Velmora directory");
  EXPECT_FALSE(answerer.seen[0].console_visible);
  EXPECT_TRUE(fs::is_empty(dir()));
}

}  // namespace
}  // namespace velmora
