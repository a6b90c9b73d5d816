#pragma once
// What a table cell entry reports to the screen that holds it.

#include <QString>

namespace vemra::ui {

class CellHost {
 public:
  virtual ~CellHost() = default;
  // The user changed the text of the cell (never called for text set by the program).
  virtual void cellTyped(int row, int col, const QString& text) = 0;
  // Typed text is left: focus lost, the entry rebound to another cell, or Enter.
  virtual void cellCommit(int row, int col, const QString& text) = 0;
  // Enter was pressed in the cell, after any commit.
  virtual void cellEnter(int row, int col) = 0;
};

}  // namespace vemra::ui
