/*
 * Shows a program's output in a text widget as the pieces arrive. Bytes pass through a decoder
 * that keeps its state from one Write to the next, so pieces must come in order, until Dismiss
 * resets it.
 */
#include "frontend/console_window.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QScrollBar>

namespace velmora {

ConsoleWindow::ConsoleWindow() {
  setObjectName("Console");
  setWindowTitle("Velmora update - console");
  setAttribute(Qt::WA_QuitOnClose, false);
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::black);
  colours.setColor(QPalette::Text, QColor(0xC0, 0xC0, 0xC0));
  setPalette(colours);
  // 80 columns by 25 lines, like a text-mode console.
  const QFontMetrics metrics(font());
  resize(metrics.horizontalAdvance(QString(80, QChar('M'))) + verticalScrollBar()->sizeHint().width() + 16,
         metrics.lineSpacing() * 25 + 16);
}

void ConsoleWindow::ProgramStarted() {
  show();
  raise();
}

void ConsoleWindow::Write(std::string_view output) {
  QString text = decoder_.decode(QByteArrayView(output.data(), static_cast<qsizetype>(output.size())));
  // Removing each CR by itself also covers a CR LF pair split between two pieces.
  text.remove(QChar('\r'));
  // A piece may hold just the first byte of a multi-byte character and decode to nothing yet.
  if (text.isEmpty()) return;
  // insertPlainText writes at the cursor, which a click in the window may have moved.
  moveCursor(QTextCursor::End);
  insertPlainText(text);
  ensureCursorVisible();
  Q_EMIT TextWritten(text);
}

void ConsoleWindow::Idle() { QCoreApplication::processEvents(); }

void ConsoleWindow::Dismiss() {
  hide();
  clear();
  // Drops the start of an unfinished character, which would otherwise garble the next update's
  // first output.
  decoder_.resetState();
}

}  // namespace velmora
