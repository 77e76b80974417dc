#include "frontend/unit1.h"

#include <QCloseEvent>
#include <cstdlib>

namespace velmora {

TForm1::TForm1(QWidget* owner) : QWidget(owner), launcher_(CreateProgramLauncher(&console_)) { setupUi(this); }

TForm1::~TForm1() = default;

void TForm1::Button1Click() { std::exit(-1); }

void TForm1::Button2Click() { Update(ThreeDfxPayload); }

void TForm1::Button3Click() { Update(RenditionPayload); }

void TForm1::closeEvent(QCloseEvent* event) {
  if (!isEnabled()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::Update(const UpdatePayload& variant) {
  // The console repaints during the wait for a payload, and so do the
  // windows; the main window stays disabled so that no second update can
  // start inside this one. The console keeps its text after the update, for
  // the user to read until they close it; the next update starts it afresh.
  struct Guard {
    TForm1& form;
    explicit Guard(TForm1& f) : form(f) {
      form.console_.Dismiss();
      form.setEnabled(false);
    }
    ~Guard() { form.setEnabled(true); }
  } guard(*this);
  RunUpdate(variant, {BaseUpdatePayload, message_box_, *launcher_, *files_});
}

}  // namespace velmora
