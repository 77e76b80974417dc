#include "frontend/application_start.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <utility>

#include "frontend/unit1.h"

namespace velmora {
namespace {

// Qt does not let exceptions pass through its event loop: one that escapes
// an event handler is held here, the loop is ended, and the start rethrows it.
class Application final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (!escaped_) escaped_ = std::current_exception();
      exit(0);
      return false;
    }
  }

  void RethrowEscaped() {
    if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
  }

 private:
  std::exception_ptr escaped_;
};

void ShowException(const std::exception& e) {
  QMessageBox box(QMessageBox::Critical, kApplicationTitle,
                  QString::fromLocal8Bit(e.what()) + ".", QMessageBox::Ok);
  box.exec();
}

}  // namespace

int StartApplication(int& argc, char** argv, const std::function<void(TForm1&)>& on_shown) {
  Application application(argc, argv);
  try {
    TForm1 form;
    form.show();
    if (on_shown) on_shown(form);
    QApplication::exec();
    application.RethrowEscaped();
  } catch (const std::exception& e) {
    ShowException(e);
  }
  return 0;
}

}  // namespace velmora
