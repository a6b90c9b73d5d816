/*
 * Builds a product form from a list of columns and keeps it in step with the name being typed.
 * Each column becomes a Binding, a pair of get and set functions over its input, and the other
 * methods work through those without knowing the widget. Typing a name runs the parsers and fills
 * the columns whose keys are not in touched_; a change the user makes in another input puts its
 * key there and refreshes the message line. Saving and deleting end in signals that carry product_
 * and, for a save, the values read from the bindings.
 */
#include "app/dialogs/card_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/text/text.h"

namespace vemra::ui {

ProductCard::ProductCard(QWidget* parent, std::shared_ptr<Store> st, std::vector<Field> fields,
                         std::optional<Product> product)
    : QDialog(parent), st_(std::move(st)), fields_(std::move(fields)), product_(product ? std::move(*product) : Product{}) {
  setObjectName(QStringLiteral("productCard"));
  // A catalogue whose words cannot be read still gets its card: the name is read without them.
  learned_ = LearnedBrands(st_->LearnedBrandWords().value_or(std::vector<LearnedBrands::Word>{}));
  setWindowTitle(isNew() ? QStringLiteral("Новый товар") : QStringLiteral("Товар"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedWidth(560);
  auto* box = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  box->addLayout(form);

  for (const Field& f : fields_) {
    // Title, unit and a star are joined: "Объём" with the unit "мл" and Required set reads "Объём,
    // мл *".
    QString label = qs(f.Title);
    if (!f.Unit.empty()) label += QStringLiteral(", ") + qs(f.Unit);
    if (f.Required) label += QStringLiteral(" *");
    Binding b;
    b.f = f;
    AttrValue start = product_.Value(f.Key);
    std::string key = f.Key;

    // The stored functions copy the widget pointer and f, because they run long after this pass of
    // the loop has ended. The text is set before the change signal is connected, so a starting
    // value does not count as an edit.
    auto textInput = [&](QLineEdit* entry) {
      entry->setText(shownValue(start, f));
      b.get = [entry, f] { return ParseValue(entry->text().toStdString(), f); };
      b.set = [entry, f](const AttrValue& v) { entry->setText(shownValue(v, f)); };
      b.input = entry;
    };

    if (f.Key == NameKey) {
      name_ = new QLineEdit;
      name_->setPlaceholderText(QStringLiteral("Как пишете обычно: шанель блю 100 тестер"));
      textInput(name_);
      // textEdited fires for typing but not for setText, so only the user's own changes to the
      // name start the parsers.
      connect(name_, &QLineEdit::textEdited, this, &ProductCard::nameChanged);
      form->addRow(label, name_);
    } else if (f.Key == "code") {
      auto* entry = new QLineEdit;
      entry->setPlaceholderText(QStringLiteral("необязательно"));
      textInput(entry);
      connect(entry, &QLineEdit::textChanged, this, [this, key] { touched(key); });
      auto* row = new QHBoxLayout;
      row->addWidget(entry, 1);
      auto* next = new QPushButton(QStringLiteral("Присвоить"));
      // setText emits textChanged, so an assigned code counts as touched and the clash message is
      // worked out again.
      connect(next, &QPushButton::clicked, this,
              [this, entry] { entry->setText(qs(st_->NextCode())); });
      row->addWidget(next);
      form->addRow(label, row);
    } else if (f.Type == field_type::Bool) {
      auto* check = new QCheckBox;
      const bool* ticked = std::get_if<bool>(&start);
      check->setChecked(ticked && *ticked);
      b.get = [check]() -> AttrValue {
        // An unticked box reads as absent, not as false, so a required tick box left unticked is
        // listed among the columns not filled in.
        if (check->isChecked()) return true;
        return std::monostate{};
      };
      b.set = [check](const AttrValue& v) {
        const bool* t = std::get_if<bool>(&v);
        check->setChecked(t && *t);
      };
      b.input = check;
      connect(check, &QCheckBox::toggled, this, [this, key] { touched(key); });
      form->addRow(label, check);
    } else if (f.Type == field_type::Select) {
      auto* combo = new QComboBox;
      combo->setEditable(true);
      for (const auto& o : f.Options) combo->addItem(qs(o));
      // Adding the first option makes it current. With the index reset no option is chosen, and
      // the edit text alone carries the value, which may be one the list does not have.
      combo->setCurrentIndex(-1);
      combo->setEditText(shownValue(start, f));
      b.get = [combo, f] { return ParseValue(combo->currentText().toStdString(), f); };
      b.set = [combo, f](const AttrValue& v) { combo->setEditText(shownValue(v, f)); };
      b.input = combo;
      connect(combo, &QComboBox::currentTextChanged, this, [this, key] { touched(key); });
      form->addRow(label, combo);
    } else {
      auto* entry = new QLineEdit;
      if (f.Type == field_type::Date) entry->setPlaceholderText(QStringLiteral("ДД.ММ.ГГГГ"));
      textInput(entry);
      connect(entry, &QLineEdit::textChanged, this, [this, key] { touched(key); });
      form->addRow(label, entry);
    }
    bindings_.push_back(std::move(b));
  }

  // An existing product's values are its own: the name only fills what is empty.
  if (!isNew()) {
    for (const auto& b : bindings_) {
      if (!IsAbsent(b.get())) touched_.insert(qs(b.f.Key));
    }
  }

  message_ = new QLabel;
  message_->setObjectName(QStringLiteral("cardMessage"));
  message_->setWordWrap(true);
  setImportance(message_, Importance::Danger);
  box->addWidget(message_);
  if (!isNew()) {
    auto* row = new QHBoxLayout;
    auto* remove = new QPushButton(themeIcon("delete"), QStringLiteral("Удалить товар"));
    setImportance(remove, Importance::Danger);
    connect(remove, &QPushButton::clicked, this, &ProductCard::deleteProduct);
    row->addWidget(remove);
    row->addStretch(1);
    box->addLayout(row);
  }
  auto* buttons = new QDialogButtonBox;
  setImportance(buttons->addButton(QStringLiteral("Сохранить"), QDialogButtonBox::AcceptRole), Importance::High);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    // The card closes before the signal goes out. WA_DeleteOnClose deletes it only once control is
    // back in the event loop, so save() can still read the inputs.
    accept();
    save();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  box->addWidget(buttons);
  // Needs message_ and the complete bindings_, so it comes after both are made.
  rebuildMessages();
  if (name_) QTimer::singleShot(0, name_, [n = name_] { n->setFocus(); });
}

void ProductCard::touched(const std::string& key) {
  // set() fires the same change signals as the user does. Without this check a value parsed from
  // the name would mark its own column as touched, and the next letter typed could no longer
  // update it.
  if (parsing_) return;
  // Nothing takes a key out again: a column the user has emptied stays empty whatever the name
  // says later.
  touched_.insert(qs(key));
  rebuildMessages();
}

void ProductCard::nameChanged(const QString& text) {
  AttrMap parsed;
  ApplyParsers(fields_, text.toStdString(), parsed, false, &learned_);
  parsing_ = true;
  for (auto& b : bindings_) {
    if (b.f.Parser.empty() || touched_.contains(qs(b.f.Key))) continue;
    const AttrValue* v = parsed.find(b.f.Key);
    // A column the parsers found nothing for is emptied, so a value that came from a word goes
    // away when that word is deleted from the name.
    b.set(v ? *v : AttrValue{});
  }
  parsing_ = false;
  // touched() returned early for each value set above, so the messages are brought up to date
  // once, here.
  rebuildMessages();
}

std::optional<std::pair<std::string, std::string>> ProductCard::codeClash() const {
  for (const auto& b : bindings_) {
    if (b.f.Key != "code") continue;
    AttrValue v = b.get();
    const auto* code = std::get_if<std::string>(&v);
    // An absent or empty code cannot clash, and the store is not asked about it.
    if (!code || code->empty()) return std::nullopt;
    // The card's own ID goes along so that a product does not clash with the code it already has.
    auto [owner, taken] = st_->CodeOwner(*code, product_.ID);
    if (taken) return std::make_pair(*code, owner);
  }
  return std::nullopt;
}

// Reads the inputs afresh on each call, so the text matches what is on screen. It only informs:
// save() goes ahead with columns missing or a code taken.
void ProductCard::rebuildMessages() {
  QStringList missing;
  for (const auto& b : bindings_) {
    if (b.f.Required && IsAbsent(b.get())) missing << qs(b.f.Title);
  }
  QStringList lines;
  if (!missing.isEmpty()) {
    lines << QStringLiteral("Не заполнено: ") + missing.join(QStringLiteral(", ")) +
                 QStringLiteral(" — сохранить всё равно можно");
  }
  if (auto clash = codeClash()) {
    lines << QStringLiteral("Код «%1» уже у товара «%2» — нажмите «Присвоить» или впишите другой")
                 .arg(qs(clash->first), qs(clash->second));
  }
  message_->setText(lines.join(QLatin1Char('\n')));
}

void ProductCard::save() {
  // Without a name column name_ stays null, and the name the product came with is used.
  std::string name(text::TrimSpace(name_ ? name_->text().toStdString() : product_.Name));
  auto clash = codeClash();
  // Only the card's own columns; of them only the values that differ from the card's copy are
  // written, so a value changed elsewhere meanwhile and not touched here stays.
  std::vector<AttrMap::Entry> values;
  for (const auto& b : bindings_) {
    // The name travels as its own argument of the signal, trimmed, so it is kept out of the list.
    if (b.f.Key == NameKey) continue;
    values.emplace_back(b.f.Key, b.get());
  }
  if (clash) {
    // If the card opened with code 15 and the user typed 20, which another product holds, the list
    // gets 15 back and 20 goes out as the taken code.
    for (auto& [key, value] : values) {
      if (key == "code") value = product_.Value("code");  // the old code, or none
    }
  }
  emit saveRequested(product_, name, values, clash ? qs(clash->first) : QString(),
                     clash ? qs(clash->second) : QString());
}

void ProductCard::deleteProduct() {
  if (!askConfirm(this, QStringLiteral("Удалить товар?"), qs(product_.Name))) return;
  // Closed first, as when saving; product_ lives until the event loop deletes the card.
  reject();
  emit deleteRequested(product_);
}

}  // namespace vemra::ui
