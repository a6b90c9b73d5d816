// Column widths the user drags are kept per group in the catalogue's settings, as
// "key:width,key:width", and given back whenever the group is shown again.

#include <QHeaderView>
#include <QStringList>
#include <QTableView>
#include <QTimer>

#include "app/workspace/workspace.h"

namespace vemra::ui {

namespace {

std::string settingKey(int64_t groupID) { return "column_widths." + std::to_string(groupID); }

}  // namespace

void Workspace::restoreColumnWidths() {
  QString saved = QString::fromStdString(st_->Setting(settingKey(gid)));
  if (saved.isEmpty()) return;
  QHash<QString, int> widths;
  for (const QString& pair : saved.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    qsizetype colon = pair.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    int width = colon > 0 ? pair.mid(colon + 1).toInt(&ok) : 0;
    if (ok && width > 0) widths.insert(pair.left(colon), width);
  }
  const auto& columns = fields();
  for (size_t i = 0; i < columns.size(); ++i) {
    auto it = widths.constFind(QString::fromStdString(columns[i].Key));
    if (it != widths.constEnd()) table->setColumnWidth(static_cast<int>(i), *it);
  }
}

void Workspace::rememberColumnWidths() {
  QStringList pairs;
  const auto& columns = fields();
  for (size_t i = 0; i < columns.size(); ++i) {
    pairs << QStringLiteral("%1:%2").arg(QString::fromStdString(columns[i].Key)).arg(table->columnWidth(static_cast<int>(i)));
  }
  // A failed write loses only a width: nothing to report.
  (void)st_->SetSetting(settingKey(gid), pairs.join(QLatin1Char(',')).toStdString());
}

void connectColumnWidths(Workspace& ws, QTableView* table) {
  // A drag resizes many times a second: the widths are written once it has rested.
  auto* rest = new QTimer(table);
  rest->setSingleShot(true);
  rest->setInterval(400);
  QObject::connect(rest, &QTimer::timeout, &ws, [&ws] { ws.rememberColumnWidths(); });
  QObject::connect(table->horizontalHeader(), &QHeaderView::sectionResized, &ws, [&ws, rest](int section) {
    if (ws.applyingWidths || section >= static_cast<int>(ws.fields().size())) return;
    rest->start();
  });
}

}  // namespace vemra::ui
