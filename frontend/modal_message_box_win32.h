// The message box on Windows: MessageBoxW with no owner window, one OK
// button and no icon.
#pragma once

#include "frontend/modal_message_box.h"

namespace velmora {

class Win32ModalMessageBox final : public ModalMessageBox {
 public:
  // Shows the box and returns once the user has dismissed it.
  void Show(const std::string& caption, const std::string& text) override;
};

}  // namespace velmora
