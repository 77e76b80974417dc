// The message box through which the front end tells the user about an
// update. One implementation per window system, plus a recording one for
// tests.
#pragma once

#include <string>

namespace velmora {

class ModalMessageBox {
 public:
  virtual ~ModalMessageBox() = default;

  // Shows `text` in a modal box with no owner window, captioned `caption`,
  // with a single OK button and no icon; returns when the user has
  // dismissed it.
  virtual void Show(const std::string& caption, const std::string& text) = 0;
};

}  // namespace velmora
