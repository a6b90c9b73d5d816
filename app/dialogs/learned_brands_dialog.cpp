/*
 * Lists learned words with their brands and lets the user remove them one at a time. The dialog
 * keeps no copy of the words: fill() asks words_ for them each time, so after forget_ has run the
 * list shows what is really left. The alias stored in an item's UserRole is what links a row to
 * its word.
 */
#include "app/dialogs/learned_brands_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace vemra::ui {

LearnedBrandsDialog::LearnedBrandsDialog(QWidget* parent, std::function<std::vector<LearnedBrands::Word>()> words,
                                         std::function<void(const std::string& alias)> forget)
    : QDialog(parent), words_(std::move(words)), forget_(std::move(forget)) {
  setObjectName(QStringLiteral("learnedBrandsDialog"));
  setWindowTitle(QStringLiteral("Выученные бренды"));
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumWidth(420);
  auto* box = new QVBoxLayout(this);
  auto* about = new QLabel(QStringLiteral("Когда вы вписываете бренд товару, программа запоминает незнакомое слово "
                                          "из названия и дальше сама заполняет бренд у названий с этим словом. "
                                          "Вписанное вами в ячейку она никогда не меняет."));
  about->setWordWrap(true);
  box->addWidget(about);
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("learnedBrandsList"));
  box->addWidget(list_, 1);
  auto* buttons = new QDialogButtonBox;
  // ActionRole closes nothing, so several words can be forgotten in one go.
  forgetBtn_ = buttons->addButton(QStringLiteral("Забыть слово"), QDialogButtonBox::ActionRole);
  forgetBtn_->setObjectName(QStringLiteral("forgetBrandWord"));
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  box->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(forgetBtn_, &QPushButton::clicked, this, [this] {
    QListWidgetItem* item = list_->currentItem();
    if (!item) return;
    // The alias is copied out of the item before fill() clears the list and deletes that item.
    forget_(item->data(Qt::UserRole).toString().toStdString());
    fill();
  });
  connect(list_, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* item) { forgetBtn_->setEnabled(item != nullptr); });
  fill();
}

void LearnedBrandsDialog::fill() {
  list_->clear();
  for (const auto& w : words_()) {
    auto* item = new QListWidgetItem(QStringLiteral("%1  →  %2").arg(QString::fromStdString(w.alias),
                                                                     QString::fromStdString(w.brand)));
    item->setData(Qt::UserRole, QString::fromStdString(w.alias));
    list_->addItem(item);
  }
  if (list_->count() == 0) list_->addItem(QStringLiteral("Пока ничего: впишите бренд товару, которого программа не знает"));
  // The placeholder is the one row without an alias in UserRole. With no flags it cannot be
  // selected, so the button is never enabled for it.
  if (list_->count() > 0 && !list_->item(0)->data(Qt::UserRole).isValid()) list_->item(0)->setFlags(Qt::NoItemFlags);
  // No row is current after a refill, so a second click on the button does not remove the next
  // word as well.
  list_->setCurrentItem(nullptr);
  // Set directly, because currentItemChanged is not emitted when there was no current item to
  // begin with.
  forgetBtn_->setEnabled(false);
}

}  // namespace vemra::ui
