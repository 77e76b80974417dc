// The message box on Qt.
#pragma once

#include "frontend/modal_message_box.h"

namespace velmora {

class QtModalMessageBox final : public ModalMessageBox {
 public:
  // A QMessageBox without parent, no icon, one OK button, run modally. Other
  // windows (the payloads' console) can still be scrolled while it is open.
  void Show(const std::string& caption, const std::string& text) override;
};

}  // namespace velmora
