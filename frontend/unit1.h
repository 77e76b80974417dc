// The main window: a quit button, an update button for each card family and
// a line of text. Its layout, captions and the binding of each button to its
// handler come from the stored form description unit1.ui.
#pragma once

#include <QWidget>
#include <memory>

#include "frontend/console_window.h"
#include "frontend/file_services.h"
#include "frontend/modal_message_box_qt.h"
#include "frontend/program_launcher.h"
#include "frontend/update_sequence.h"
#include "ui_unit1.h"

namespace velmora {

// Button1 to Button3 and Label1 are public members (from Ui::TForm1).
class TForm1 : public QWidget, public Ui::TForm1 {
  Q_OBJECT

 public:
  // Builds the form from its stored description; `owner` as for any widget.
  explicit TForm1(QWidget* owner = nullptr);
  ~TForm1() override;

  // The console window in which the payloads' output appears during an update.
  ConsoleWindow& Console() { return console_; }

 public Q_SLOTS:
  // Ends the process at once with exit status -1 (255 as the system reports it).
  void Button1Click();
  // Runs the update for 3DFX cards.
  void Button2Click();
  // Runs the update for Rendition cards.
  void Button3Click();

 protected:
  // While an update runs the window takes no input, closing included.
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs one update with `variant`; the window takes no input until the
  // update's last message box has been dismissed.
  void Update(const UpdatePayload& variant);

  ConsoleWindow console_;
  QtModalMessageBox message_box_;
  std::unique_ptr<ProgramLauncher> launcher_;
  std::unique_ptr<FileServices> files_ = CreateDiskFileServices();
};

}  // namespace velmora
