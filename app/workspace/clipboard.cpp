/*
 * Turns a block of cell texts into tab-separated text and an HTML table, and reads tab-separated
 * text back into a block. Both encoders walk the same rows and fill one QMimeData, so a receiving
 * program can take whichever form it understands. The quoting in tsvCell and the scan in decodeTsv
 * are two halves of one format and have to change together.
 */
#include "app/workspace/clipboard.h"

#include <QMimeData>

namespace vemra::ui {

namespace {

// A quote further inside the text, as in 5" pipe, needs no quoting: decodeTsv takes a quote as
// opening only while the cell is still empty.
QString tsvCell(const QString& text) {
  if (!text.contains(QLatin1Char('\t')) && !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')) &&
      !text.startsWith(QLatin1Char('"'))) {
    return text;
  }
  QString quoted = text;
  quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString encodeTsv(const CellBlock& block) {
  QString out;
  for (const QStringList& row : block) {
    for (qsizetype i = 0; i < row.size(); ++i) {
      if (i > 0) out += QLatin1Char('\t');
      out += tsvCell(row[i]);
    }
    out += QLatin1Char('\n');
  }
  return out;
}

QString encodeHtml(const CellBlock& block) {
  QString out = QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body><table>");
  for (const QStringList& row : block) {
    out += QLatin1String("<tr>");
    for (const QString& cell : row) {
      QString escaped = cell.toHtmlEscaped();
      // Has to follow the escaping, or the tags added here would be escaped into visible text.
      escaped.replace(QLatin1String("\n"), QLatin1String("<br>"));
      out += QLatin1String("<td>") + escaped + QLatin1String("</td>");
    }
    out += QLatin1String("</tr>");
  }
  out += QLatin1String("</table></body></html>");
  return out;
}

QMimeData* blockMimeData(const CellBlock& block) {
  auto* data = new QMimeData;
  data->setText(encodeTsv(block));
  data->setHtml(encodeHtml(block));
  return data;
}

CellBlock decodeTsv(const QString& text) {
  CellBlock block;
  QStringList row;
  QString cell;
  bool cellStarted = false;  // something of the current row was read
  qsizetype i = 0, n = text.size();
  auto endRow = [&] {
    row << cell;
    block << row;
    row.clear();
    cell.clear();
    cellStarted = false;
  };
  while (i < n) {
    QChar c = text[i];
    if (c == QLatin1Char('"') && cell.isEmpty()) {
      // A quoted cell: up to the lone closing quote; what follows it up to the next separator is kept too.
      qsizetype j = i + 1;
      QString inner;
      bool closed = false;
      while (j < n) {
        if (text[j] == QLatin1Char('"')) {
          if (j + 1 < n && text[j + 1] == QLatin1Char('"')) {
            inner += QLatin1Char('"');
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        inner += text[j++];
      }
      if (closed) {
        cell = inner;
        // Needed for a last line that is just "": cell and row are both still empty, and without
        // the flag that row would be lost.
        cellStarted = true;
        i = j;
        continue;
      }
      // No closing quote: the quote is an ordinary character.
    }
    if (c == QLatin1Char('\t')) {
      row << cell;
      cell.clear();
      cellStarted = true;
      ++i;
    } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
      // Steps over the "\r" of a pair, so "\r\n" ends one row and not two.
      if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) ++i;
      ++i;
      endRow();
    } else {
      cell += c;
      cellStarted = true;
      ++i;
    }
  }
  // Closes a last line that has no line break: "a\t" gives the cells "a" and "", while "a\n" was
  // already closed and adds nothing.
  if (cellStarted || !row.isEmpty()) endRow();
  return block;
}

}  // namespace vemra::ui
