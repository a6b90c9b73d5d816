#include "app/widgets/window_undo.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>

namespace vemra::ui {

void WindowUndoPassage::install(QObject* lineEdit) {
  // One filter serves every field: it keeps no state.
  static auto* passage = new WindowUndoPassage(QCoreApplication::instance());
  lineEdit->installEventFilter(passage);
}

bool WindowUndoPassage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ShortcutOverride) return false;
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (!edit) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const bool undo = key->matches(QKeySequence::Undo);
  const bool redo = key->matches(QKeySequence::Redo) ||
                    key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Y);
  const bool ownUndo = edit->isUndoAvailable() && !edit->text().isEmpty();
  if ((undo && !ownUndo) || (redo && !edit->isRedoAvailable())) {
    event->ignore();  // not claimed by the field: the window's shortcut takes the keys
    return true;
  }
  return false;
}

}  // namespace vemra::ui
