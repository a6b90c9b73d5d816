#pragma once
// A block of cells as the clipboard carries it between the table and spreadsheets or text
// editors: tab-separated text and an HTML table. Pure functions, no widgets.

#include <QList>
#include <QString>
#include <QStringList>

class QMimeData;

namespace vemra::ui {

using CellBlock = QList<QStringList>;  // rows of cell texts

// Tab-separated lines ending in a line break; a cell holding a tab, a line break or a quote is put
// in quotes, its quotes doubled, as spreadsheets write it.
QString encodeTsv(const CellBlock& block);
// One HTML table, every cell's text escaped.
QString encodeHtml(const CellBlock& block);
// Both forms together, for the clipboard.
QMimeData* blockMimeData(const CellBlock& block);

// Reads tab-separated text: lines by "\n", "\r\n" or "\r", quoted cells as written above; the
// line break after the last line is no extra row. Rows keep their own lengths.
CellBlock decodeTsv(const QString& text);

}  // namespace vemra::ui
