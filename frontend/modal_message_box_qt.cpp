/*
 * Converts both strings from the local 8-bit encoding and blocks in a nested event loop until the
 * box closes.
 */
#include "frontend/modal_message_box_qt.h"

#include <QMessageBox>

namespace velmora {

void QtModalMessageBox::Show(const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text),
                  QMessageBox::Ok);
  box.setWindowModality(Qt::WindowModal);
  box.exec();
}

}  // namespace velmora
