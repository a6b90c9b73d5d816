// "Печать ценников…" from the table: which products get tags, codes offered to those without,
// and the dialog that prints them.

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPointer>
#include <QTableView>
#include <algorithm>
#include <set>

#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/printing/tags_dialog.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "core/store/code_search.h"
#include "core/text/text.h"

namespace vemra::ui {

namespace {

// More tags than a shop sticks on in a day: the run would only wait for nothing.
constexpr int64_t maxTagProducts = 10000;

bool hasCode(const Product& p) { return !text::TrimSpace(FormatValue(p.Value("code"))).empty(); }

}  // namespace

Result<std::vector<Product>> Workspace::productsForTags() {
  // The rows the user marked: whole rows, or the rows of a range of cells; one cell alone is only
  // where the cursor stands.
  std::set<int> rows;
  if (auto* selection = table->selectionModel()) {
    for (const QModelIndex& index : selection->selectedIndexes()) {
      if (index.row() >= 1 && index.row() - 1 < static_cast<int>(page().size())) rows.insert(index.row() - 1);
    }
    if (selection->selectedIndexes().size() <= 1) rows.clear();
  }
  if (!rows.empty()) {
    std::vector<Product> chosen;
    for (int row : rows) chosen.push_back(page()[static_cast<size_t>(row)]);
    return chosen;
  }
  Query q{.GroupID = gid, .Search = search.toStdString(), .FilterKey = filterKey, .FilterVal = filterVal.toStdString(),
          .SortKey = sortKey, .Desc = desc, .Limit = maxTagProducts + 1};
  auto found = FindWithCode(*st_, q, fields());
  if (!found) return std::unexpected(found.error());
  if (found->Total > maxTagProducts) {
    return fail("Товаров слишком много для ценников: " + fmtInt(found->Total).toStdString() +
                ". Выделите строки или сузьте поиск: за раз — не больше " + fmtInt(maxTagProducts).toStdString() + ".");
  }
  return std::move(found->Page);
}

void Workspace::addTagsItem(QMenu* menu) {
  if (tagsAction_) menu->addAction(tagsAction_);
}

void Workspace::printTags() {
  auto products = productsForTags();
  if (!products) {
    showError(window(), userText(products.error()));
    return;
  }
  if (products->empty()) {
    showInformation(window(), QStringLiteral("Печать ценников"), QStringLiteral("Нет товаров для ценников."));
    return;
  }
  auto open = [this](std::vector<Product> chosen) {
    auto* dialog = new TagsDialog(st_, std::move(chosen), fields(), window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
  };
  auto without = std::ranges::count_if(*products, [](const Product& p) { return !hasCode(p); });
  if (without > 0 && std::ranges::any_of(fields(), [](const Field& f) { return f.Key == "code"; })) {
    bool assign = askConfirm(window(), QStringLiteral("Присвоить коды?"),
                             QStringLiteral("Товаров без кода: %1. Без кода на ценнике не будет штрихкода.\n"
                                            "Присвоить коды товарам группы, у которых их нет?")
                                 .arg(fmtInt(without)));
    if (assign) {
      // The codes given are written into the products chosen, which then get their tags.
      auto chosen = std::make_shared<std::vector<Product>>(std::move(*products));
      assignCodes([chosen, open](const GivenCodes& given) {
        std::unordered_map<int64_t, std::string> codes(given.begin(), given.end());
        for (Product& p : *chosen) {
          if (auto it = codes.find(p.ID); it != codes.end()) p.Attrs.set("code", it->second);
        }
        open(std::move(*chosen));
      });
      return;
    }
  }
  open(std::move(*products));
}

}  // namespace vemra::ui
