#pragma once
// The product card: one product as a form, for a new product or an existing one.

#include <QDialog>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/model.h"
#include "core/store/store.h"

class QLabel;
class QLineEdit;

namespace vemra::ui {

// The card reads the catalogue (the next free code, who holds a code) and reports what the user
// decided through its signals; whoever opened it writes.
class ProductCard : public QDialog {
  Q_OBJECT
 public:
  // fields: the group's columns; product: the product to edit (a copy of the page's record), or
  // none for a new one.
  ProductCard(QWidget* parent, std::shared_ptr<Store> st, std::vector<Field> fields, std::optional<Product> product);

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

 signals:
  // The card was saved: a new product (product.ID 0) or changes to `product`, the card's copy.
  // takenCode (with its owner) is a code typed here that another product holds: it was left out.
  void saveRequested(const Product& product, const std::string& name, const std::vector<AttrMap::Entry>& values,
                     const QString& takenCode, const QString& owner);
  void deleteRequested(const Product& product);

 private:
  void nameChanged(const QString& text);
  void touched(const std::string& key);
  void rebuildMessages();
  // The clashing code and the name of the product that holds it, when there is a clash.
  std::optional<std::pair<std::string, std::string>> codeClash() const;
  void save();
  void deleteProduct();

  std::shared_ptr<Store> st_;
  std::vector<Field> fields_;
  LearnedBrands learned_;  // the catalogue's brand words, read when the card opens
  Product product_;
  std::vector<Binding> bindings_;
  QSet<QString> touched_;
  bool parsing_ = false;
  QLineEdit* name_ = nullptr;
  QLabel* message_ = nullptr;
};

}  // namespace vemra::ui
