#pragma once
// "Заменённые правки": values typed on one computer that a later edit of the same cell on
// another replaced, each to be put back (an ordinary, undoable change) or forgotten.

#include <QDialog>
#include <functional>
#include <vector>

#include "core/store/store.h"

class QTableWidget;
class QPushButton;

namespace vemra::ui {

class ReplacedEditsDialog : public QDialog {
  Q_OBJECT

 public:
  // putBack writes the kept value back and forget drops the entry; both are followed by a new list.
  ReplacedEditsDialog(QWidget* parent, std::function<void(const OverwrittenEdit&)> putBack,
                      std::function<void(const OverwrittenEdit&)> forget);
  // Shows the list as it is now.
  void show(std::vector<OverwrittenEdit> edits);

 private:
  const OverwrittenEdit* chosen() const;

  std::function<void(const OverwrittenEdit&)> putBack_, forget_;
  std::vector<OverwrittenEdit> edits_;
  QTableWidget* table_ = nullptr;
  QPushButton* putBackBtn_ = nullptr;
  QPushButton* forgetBtn_ = nullptr;
};

// "1 правка заменена", "3 правки заменены", "5 правок заменены".
QString replacedEditsText(int64_t n);

}  // namespace vemra::ui
