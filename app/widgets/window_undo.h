#pragma once
// Ctrl+Z in a text field undoes the field's own typing while it has some; in a field with nothing
// of its own to undo (an empty draft cell, a cell just opened, an empty search) the keys go on to
// the window's undo and redo, so they work wherever the cursor is.

#include <QObject>

namespace vemra::ui {

class WindowUndoPassage : public QObject {
 public:
  explicit WindowUndoPassage(QObject* parent) : QObject(parent) {}
  // Lets the window's undo and redo through a line edit that has nothing of its own to undo.
  static void install(QObject* lineEdit);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vemra::ui
