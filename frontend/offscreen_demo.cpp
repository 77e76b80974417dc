// velmora-update-offscreen: the update program's own window, run where there
// is no display (on Qt's offscreen platform): it presses the button named on
// its command line through the window's widgets, prints the payloads'
// console output and every message box's text on standard output, answers
// each box with its OK button and closes the window when the update is over.
// Ends with status 0 only if the update completed. Run it in the Velmora
// directory, like velmora-update:
//
//   velmora-update-offscreen --press 3dfx|rendition
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <optional>
#include <string>

#include "frontend/application_start.h"
#include "frontend/unit1.h"

namespace velmora {
namespace {

void Print(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

// Operates the window as a user would and reports what it shows.
class OffscreenUser final : public QObject {
 public:
  // Presses `button`; `last_message` receives the text of each message box
  // in turn.
  OffscreenUser(TForm1& form, QPushButton* button, QString& last_message)
      : QObject(&form), form_(form), button_(button), last_message_(last_message) {
    connect(&form.Console(), &ConsoleWindow::TextWritten, this, &Print);
    connect(&box_watch_, &QTimer::timeout, this, [this] { AnswerOpenBoxes(); });
    box_watch_.start(20);
    QTimer::singleShot(0, this, [this] { PressUpdateButton(); });
  }
 private:
  void PressUpdateButton() {
    Print("[pressing \"" + button_->text() + "\"]\n");
    // Returns once the update is over: it runs inside the click.
    QTest::mouseClick(button_, Qt::LeftButton);
    Print("[closing the window]\n");
    form_.close();
  }

  void AnswerOpenBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible()) continue;
      last_message_ = box->text();
      Print("\n[message box \"" + box->windowTitle() + "\": " + box->text() + "]\n");
      if (QAbstractButton* ok = box->button(QMessageBox::Ok)) QTest::mouseClick(ok, Qt::LeftButton);
    }
  }

  TForm1& form_;
  QPushButton* button_;
  QString& last_message_;
  QTimer box_watch_;
};

// Keeps the offscreen platform's notes about what it cannot do (raise a
// window, size hints) and similar chatter out of the terminal.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (message.startsWith("This plugin does not support") || message.contains("XDG_RUNTIME_DIR")) return;
  std::fprintf(stderr, "%s\n", qPrintable(message));
}

constexpr char kUsage[] =
    "usage: velmora-update-offscreen --press 3dfx|rendition\n"
    "Runs the update program's window without a display in the current directory, which must hold a\n"
    "Velmora installation: presses the update button named, prints the payloads' console and every\n"
    "message box, and ends with status 0 only if the update completed. This updates the installation.\n";

// The button the command line names: "3dfx" or "rendition".
std::optional<std::string> ButtonArgument(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--press" &&
      (std::string(argv[2]) == "3dfx" || std::string(argv[2]) == "rendition"))
    return std::string(argv[2]);
  return std::nullopt;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(velmora::kUsage, stdout);
    return 0;
  }
  const auto button = velmora::ButtonArgument(argc, argv);
  if (!button) {
    std::fputs(velmora::kUsage, stderr);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(velmora::QuietQtMessages);
  int qt_argc = 1;
  char name[] = "velmora-update-offscreen";
  char* qt_argv[] = {argv[0] != nullptr ? argv[0] : name, nullptr};
  QString last_message;
  const int status = velmora::StartApplication(qt_argc, qt_argv, [&](velmora::TForm1& form) {
    QPushButton* pressed = *button == "3dfx" ? form.Button2 : form.Button3;
    new velmora::OffscreenUser(form, pressed, last_message);
  });
  return status == 0 && last_message == velmora::kCompletedMessage ? 0 : 1;
}
