#pragma once
// The product card: one product as a form, for a new product or an existing one.

#include <QDialog>
#include <QSet>
#include <functional>
#include <optional>
#include <vector>

#include "core/store/model.h"

class QLabel;
class QLineEdit;

namespace vemra::ui {

class Workspace;

class ProductCard : public QDialog {
  Q_OBJECT
 public:
  // product: the product to edit (a copy of the page's record), or none for a new one.
  ProductCard(Workspace& ws, std::optional<Product> product);

  // One column's input: reads it as a typed value and shows a value.
  struct Binding {
    Field f;
    std::function<AttrValue()> get;
    std::function<void(const AttrValue&)> set;
    QWidget* input = nullptr;
  };

  const std::vector<Binding>& bindings() const { return bindings_; }
  QLineEdit* nameEntry() const { return name_; }
  QLabel* messageLabel() const { return message_; }
  bool isNew() const { return product_.ID == 0; }

 private:
  void nameChanged(const QString& text);
  void touched(const std::string& key);
  void rebuildMessages();
  // The clashing code and the name of the product that holds it, when there is a clash.
  std::optional<std::pair<std::string, std::string>> codeClash() const;
  void save();
  void deleteProduct();

  Workspace& ws_;
  Product product_;
  std::vector<Binding> bindings_;
  QSet<QString> touched_;
  bool parsing_ = false;
  QLineEdit* name_ = nullptr;
  QLabel* message_ = nullptr;
};

}  // namespace vemra::ui
