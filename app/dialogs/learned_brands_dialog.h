#pragma once
// "Выученные бренды": the brand words this catalogue learned from the user, each removable.

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "core/parse/parser.h"

class QListWidget;
class QPushButton;

namespace vemra::ui {

class LearnedBrandsDialog : public QDialog {
  Q_OBJECT

 public:
  // words gives the learned words as they are now; forget removes one by its alias.
  LearnedBrandsDialog(QWidget* parent, std::function<std::vector<LearnedBrands::Word>()> words,
                      std::function<void(const std::string& alias)> forget);

 private:
  void fill();

  std::function<std::vector<LearnedBrands::Word>()> words_;
  std::function<void(const std::string&)> forget_;
  QListWidget* list_ = nullptr;
  QPushButton* forgetBtn_ = nullptr;
};

}  // namespace vemra::ui
