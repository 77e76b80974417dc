// The console window in which a payload's output appears while it runs, the
// way a console program started from a desktop gets a console of its own.
#pragma once

#include <QPlainTextEdit>
#include <QStringDecoder>

#include "frontend/console_sink.h"

namespace velmora {

class ConsoleWindow final : public QPlainTextEdit, public ConsoleSink {
  Q_OBJECT

 public:
  // A hidden, read-only top-level window; it never keeps the application
  // running on its own.
  ConsoleWindow();

  // Shows the window (its text from earlier programs of the same update stays).
  void ProgramStarted() override;
  // Appends the output; console line ends (CR LF) become plain line breaks.
  void Write(std::string_view output) override;
  // Lets the windows repaint and the console scroll.
  void Idle() override;

  // Hides the window and clears its text, before the next update.
  void Dismiss();

 Q_SIGNALS:
  // The text just appended, as shown.
  void TextWritten(const QString& text);

 private:
  QStringDecoder decoder_{QStringDecoder::System};
};

}  // namespace velmora
