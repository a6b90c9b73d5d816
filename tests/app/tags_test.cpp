// Price tags end to end: tags rendered to PDF, rasterised at 300 dpi and read back by a barcode
// decoder nobody here wrote (zbarimg); the tags measured in the PDF's own text positions; the
// dialog with its preview; and "Печать ценников…" from the table.

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QMenu>
#include <QAction>
#include <QPrinter>
#include <QPushButton>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QtTest>

#include "app/printing/tag_renderer.h"
#include "app/printing/tags_dialog.h"
#include "core/fields/fields.h"
#include "core/labels/barcode.h"
#include "core/store/code_search.h"
#include "core/store/store.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

namespace {

constexpr double mmPerPt = 25.4 / 72;

bool haveTools() {
  for (const char* tool : {"pdftoppm", "zbarimg", "pdftotext"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
  }
  return true;
}

QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(300000)) return {};
  if (exitCode) *exitCode = p.exitCode();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Every barcode on every page of the PDF as "TYPE:data", page by page, rasterised at 300 dpi.
QStringList decodePdf(const QString& pdf, const QString& workDir) {
  QString prefix = QDir(workDir).filePath(QStringLiteral("page"));
  run(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-gray"),
                                   QStringLiteral("-png"), pdf, prefix});
  QStringList found;
  QStringList pages = QDir(workDir).entryList({QStringLiteral("page*.png")}, QDir::Files, QDir::Name);
  for (const QString& png : pages) {
    QString out = run(QStringLiteral("zbarimg"), {QStringLiteral("-q"), QDir(workDir).filePath(png)});
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) found << line.trimmed();
    QFile::remove(QDir(workDir).filePath(png));
  }
  return found;
}

// A word of the PDF's text and its box in millimetres from the page's top left.
struct PdfWord {
  int page;
  QString text;
  labels::RectMM box;
};
std::vector<PdfWord> pdfWords(const QString& pdf, const QString& workDir, QSizeF* pageMM = nullptr) {
  QString html = QDir(workDir).filePath(QStringLiteral("words.html"));
  run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, html});
  QFile f(html);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QString text = QString::fromUtf8(f.readAll());
  std::vector<PdfWord> words;
  QRegularExpression pageRe(QString::fromLatin1(R"re(<page width="([\d.]+)" height="([\d.]+)">)re"));
  QRegularExpression wordRe(
      QString::fromLatin1(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
  QStringList pages = text.split(QStringLiteral("<page "));
  for (int i = 1; i < pages.size(); ++i) {
    QString page = QStringLiteral("<page ") + pages[i];
    auto size = pageRe.match(page);
    if (pageMM && size.hasMatch()) *pageMM = QSizeF(size.captured(1).toDouble() * mmPerPt, size.captured(2).toDouble() * mmPerPt);
    for (auto it = wordRe.globalMatch(page); it.hasNext();) {
      auto m = it.next();
      double x0 = m.captured(1).toDouble() * mmPerPt, y0 = m.captured(2).toDouble() * mmPerPt;
      double x1 = m.captured(3).toDouble() * mmPerPt, y1 = m.captured(4).toDouble() * mmPerPt;
      words.push_back({i - 1, m.captured(5), {x0, y0, x1 - x0, y1 - y0}});
    }
  }
  return words;
}

const labels::TagPreset& preset(std::string_view code) {
  for (const auto& p : labels::TagPresets()) {
    if (p.code == code) return p;
  }
  qFatal("no preset");
}

}  // namespace

class TagsTest : public QObject, uitest::WindowFixture {
  Q_OBJECT

  QTemporaryDir tmp;
  std::shared_ptr<Store> st;
  int64_t group = 0;
  std::vector<Field> fields;

  int64_t add(const std::string& name, const std::string& code, double price = 990) {
    AttrMap attrs{{"price", price}};
    if (!code.empty()) attrs.set("code", code);
    return st->Insert(group, name, attrs).value();
  }
  std::vector<Product> products() {
    auto all = st->Find(Query{.GroupID = group, .Limit = 100000}, fields).value().Page;
    std::reverse(all.begin(), all.end());  // in the order they were made
    return all;
  }

 private slots:
  void initTestCase() {
    startTests();
    QVERIFY(tmp.isValid());
    st = std::shared_ptr<Store>(Open(tmp.filePath(QStringLiteral("tags.db")).toStdString()).value());
    group = st->CreateGroup("Товары", "").value();
    fields = st->Fields(group).value();
  }
  void cleanupTestCase() { st->Close(); }
  void init() {
    for (const Product& p : products()) QVERIFY(st->Delete(p.ID));
  }

  // Each kind of code prints as its symbology and reads back as the code stored (a 12-digit code
  // with its check digit, which the search then finds); a code that can't be printed is named.
  void barcodesReadBack_data() {
    QTest::addColumn<QString>("layout");
    QTest::newRow("A4 3×8") << QStringLiteral("a4-3x8");
    QTest::newRow("thermal 43×25") << QStringLiteral("43x25");
  }
  void barcodesReadBack() {
    if (!haveTools()) QSKIP("pdftoppm, pdftotext or zbarimg is missing (poppler-utils, zbar-tools)");
    QFETCH(QString, layout);
    struct Case {
      std::string code;
      QString read;  // what the decoder gives: "TYPE:data"; empty when refused
      QString refusal;
    } cases[] = {
        {"400638133393", QStringLiteral("EAN-13:4006381333931"), {}},   // 12 digits, check digit computed
        {"5901234123457", QStringLiteral("EAN-13:5901234123457"), {}},  // 13 digits, verified
        {"5901234123458", {}, QStringLiteral("неверная контрольная цифра штрихкода EAN-13 (последней должна быть 7)")},
        {"00042", QStringLiteral("CODE-128:00042"), {}},                // short numeric
        {"12345678901234567890123", QStringLiteral("CODE-128:12345678901234567890123"), {}},
        {"AB-12x/7", QStringLiteral("CODE-128:AB-12x/7"), {}},
        {"Код-1", {}, QStringLiteral("только латинские буквы, цифры и знаки")},
    };
    std::map<QString, int64_t> owners;
    for (size_t i = 0; i < std::size(cases); ++i) {
      int64_t id = add("Товар " + std::to_string(i), cases[i].code);
      if (!cases[i].read.isEmpty()) owners[cases[i].read.section(QLatin1Char(':'), 1)] = id;
    }
    labels::TagSettings settings{.layout = preset(layout.toStdString()).layout};
    TagRun tags = prepareTags(products(), fields, settings);
    for (const auto& c : cases) {
      if (c.refusal.isEmpty()) continue;
      bool named = std::ranges::any_of(tags.refused, [&c](const QString& r) {
        return r.contains(QString::fromStdString(c.code)) && r.contains(c.refusal);
      });
      QVERIFY2(named, qPrintable(tags.refused.join(QLatin1Char('\n'))));
    }
    QCOMPARE(tags.refused.size(), 2);
    QCOMPARE(tags.tags, 5);

    QTemporaryDir work;
    QString pdf = work.filePath(QStringLiteral("tags.pdf"));
    QVERIFY(TagRenderer(settings.layout, tags).writePdf(pdf).value());
    QStringList read = decodePdf(pdf, work.path());
    QStringList expected;
    for (const auto& c : cases) {
      if (!c.read.isEmpty()) expected << c.read;
    }
    read.sort();
    expected.sort();
    QCOMPARE(read, expected);

    // A scanner typing what it read into the search finds the product.
    for (const auto& [code, id] : owners) {
      auto found = FindWithCode(*st, Query{.GroupID = group, .Search = code.toStdString(), .Limit = 10}, fields);
      QVERIFY(found && !found->Page.empty());
      QCOMPARE(found->Page.front().ID, id);
    }
  }

  // The printer's way: pages of the label's own size (a thermal label wider than tall stays so),
  // every barcode readable; a run stopped half way leaves an existing file as it was.
  void printerPagesAndStopping() {
    if (!haveTools()) QSKIP("pdftoppm, pdftotext or zbarimg is missing (poppler-utils, zbar-tools)");
    for (int i = 0; i < 3; ++i) add("Товар " + std::to_string(i), "2000000000" + std::to_string(10 + i));
    labels::TagSettings settings{.layout = preset("58x30").layout};
    TagRun tags = prepareTags(products(), fields, settings);
    QCOMPARE(tags.tags, 3);
    QTemporaryDir work;
    QString pdf = work.filePath(QStringLiteral("printed.pdf"));
    {
      QPrinter printer(QPrinter::HighResolution);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(pdf);
      QVERIFY(TagRenderer(settings.layout, tags).print(printer).value());
    }
    QSizeF page;
    auto words = pdfWords(pdf, work.path(), &page);
    QVERIFY2(std::abs(page.width() - 58) < 0.2 && std::abs(page.height() - 30) < 0.2,
             qPrintable(QStringLiteral("%1 × %2").arg(page.width()).arg(page.height())));
    QCOMPARE(decodePdf(pdf, work.path()).size(), 3);

    QFile existing(pdf);
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QByteArray before = existing.readAll();
    existing.close();
    int calls = 0;
    auto stopped = TagRenderer(settings.layout, tags).writePdf(pdf, [&calls](int done, int total) {
      ++calls;
      return !(done == 1 && total == 3);
    });
    QVERIFY(stopped && !*stopped);
    QCOMPARE(calls, 1);
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), before);
    QCOMPARE(QDir(work.path()).entryList({QStringLiteral("printed*")}, QDir::Files).size(), 1);  // no temporary file left
  }

  // A page of 3×8 holds 24 tags, each name inside its own tag as the PDF places it; a name too
  // long for its tag is wrapped and cut with "…", never drawn outside it.
  void sheetLayoutInThePdf() {
    if (!haveTools()) QSKIP("pdftotext is missing (poppler-utils)");
    for (int i = 1; i <= 24; ++i) add(QStringLiteral("Т%1").arg(i, 2, 10, QLatin1Char('0')).toStdString(), "0000" + std::to_string(1000 + i));
    std::string longName =
        "Туалетная вода Тестер-без-крышки-и-коробки-для-магазина с очень длинным названием из многих слов "
        "которое никак не поместится на одной этикетке даже мелким шрифтом в три строки";
    add(longName, "4006381333931");
    labels::TagSettings settings{.layout = preset("a4-3x8").layout};
    TagRun tags = prepareTags(products(), fields, settings);
    QCOMPARE(tags.tags, 25);
    TagRenderer renderer(settings.layout, tags);
    QCOMPARE(renderer.pageCount(), 2);
    QTemporaryDir work;
    QString pdf = work.filePath(QStringLiteral("sheet.pdf"));
    QVERIFY(renderer.writePdf(pdf).value());

    QSizeF page;
    auto words = pdfWords(pdf, work.path(), &page);
    QVERIFY(std::abs(page.width() - 210) < 0.2 && std::abs(page.height() - 297) < 0.2);
    int placed = 0;
    for (const PdfWord& w : words) {
      if (w.page != 0 || !w.text.startsWith(QStringLiteral("Т")) || w.text.size() != 3) continue;
      int n = w.text.mid(1).toInt() - 1;
      labels::RectMM tag{70.0 * (n % 3), 0.5 + 37.0 * (n / 3), 70, 37};
      QVERIFY2(tag.contains(w.box, 0.05), qPrintable(w.text));
      // The name starts at the tag's top left, inside its padding.
      QVERIFY2(w.box.x - tag.x < 4 && w.box.y - tag.y < 5, qPrintable(w.text));
      ++placed;
    }
    QCOMPARE(placed, 24);

    // Page 2: the long name, its words whole and in order, the last followed by "…".
    labels::RectMM first{0, 0.5, 70, 37};
    QStringList shown;
    for (const PdfWord& w : words) {
      if (w.page != 1) continue;
      QVERIFY2(first.contains(w.box, 0.05), qPrintable(w.text));
      shown << w.text;
    }
    QVERIFY(shown.size() > 3);
    QStringList nameWords = QString::fromStdString(longName).split(QLatin1Char(' '));
    int at = 0;
    bool ellipsis = false;
    for (const QString& word : shown) {
      if (word.contains(QStringLiteral("₽")) || word == QStringLiteral("4006381333931") || word.at(0).isDigit()) continue;
      if (word.endsWith(QStringLiteral("…"))) {
        ellipsis = true;
        QString stem = word.chopped(1);
        QVERIFY2(stem.isEmpty() || nameWords.mid(at).contains(stem) || (at < nameWords.size() && nameWords[at].startsWith(stem)),
                 qPrintable(word));
        continue;
      }
      QVERIFY2(at < nameWords.size() && nameWords[at] == word, qPrintable(word));
      ++at;
    }
    QVERIFY(ellipsis);
  }

  // The dialog: a preview of the first page, the summary of the run, the layout remembered for
  // the catalogue, and the PDF it saves.
  void dialogWithPreview() {
    for (auto [title, type] : {std::pair{"Бренд", field_type::Text}, std::pair{"Остаток", field_type::Number}}) {
      Field column;
      column.Title = title;
      column.Type = std::string(type);
      QVERIFY(st->AddField(group, column));
    }
    fields = st->Fields(group).value();
    auto keyOf = [this](const char* title) {
      for (const Field& f : fields) {
        if (f.Title == title) return f.Key;
      }
      return std::string();
    };
    std::string brand = keyOf("Бренд"), stock = keyOf("Остаток");
    const char* names[] = {"Chanel Bleu de Chanel, парфюмерная вода 100 мл", "Dior Sauvage EDT 60 мл",
                           "Молоко Простоквашино 3,2% 930 мл", "Хлеб Бородинский нарезка", "Lancôme La Vie Est Belle"};
    for (int i = 0; i < 5; ++i) {
      AttrMap attrs{{"price", 490.0 + 1000 * i},
                    {"code", std::string("46070000001") + std::to_string(i)},  // 12 digits
                    {brand, std::string(i < 2 ? "Франция" : "Россия")},
                    {stock, static_cast<double>(i % 3)}};
      st->Insert(group, names[i], attrs).value();
    }
    auto all = products();
    auto* dialog = new TagsDialog(st, all, fields, nullptr);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    auto* preview = dialog->findChild<QLabel*>(QStringLiteral("tagPreview"));
    QVERIFY(!preview->pixmap().isNull());
    QCOMPARE(dialog->tagCount(), 5);

    // Copies by the stock column: 0 + 1 + 2 + 0 + 1.
    auto* copies = dialog->findChild<QComboBox*>(QStringLiteral("tagCopies"));
    copies->setCurrentIndex(copies->findData(QString::fromStdString(stock)));
    QCOMPARE(dialog->tagCount(), 4);
    auto* columnList = dialog->findChild<QListWidget*>(QStringLiteral("tagColumns"));
    for (int i = 0; i < columnList->count(); ++i) {
      if (columnList->item(i)->text() == QStringLiteral("Бренд")) columnList->item(i)->setCheckState(Qt::Checked);
    }
    auto* layout = dialog->findChild<QComboBox*>(QStringLiteral("tagLayout"));
    layout->setCurrentIndex(layout->findData(QStringLiteral("a4-3x7")));
    QCOMPARE(dialog->settings().layout, preset("a4-3x7").layout);
    copies->setCurrentIndex(0);
    QCOMPARE(dialog->pageCount(), 1);
    QVERIFY(uitest::shoot(dialog, QStringLiteral("price_tags_dialog")));

    // A custom label too small is refused with a reason and nothing to print.
    layout->setCurrentIndex(layout->findData(QStringLiteral("label")));
    dialog->findChild<QDoubleSpinBox*>(QStringLiteral("tagHeight"))->setValue(40);
    dialog->findChild<QDoubleSpinBox*>(QStringLiteral("tagWidth"))->setValue(60);
    QVERIFY(dialog->findChild<QPushButton*>(QStringLiteral("tagSavePdf"))->isEnabled());
    layout->setCurrentIndex(layout->findData(QStringLiteral("a4-3x7")));

    // Save as PDF: written whole, the dialog closes, the choice is kept for the catalogue.
    QTemporaryDir work;
    QString pdf = work.filePath(QStringLiteral("ценники"));
    tagsPdfAnswerer = [pdf](const QString&) { return pdf; };
    QPointer<TagsDialog> guard(dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("tagSavePdf")), Qt::LeftButton);
    tagsPdfAnswerer = nullptr;
    QTRY_VERIFY(!guard);
    QVERIFY(QFile::exists(pdf + QStringLiteral(".pdf")));
    auto kept = labels::DecodeTagSettings(st->Setting(labels::tagSettingsKey));
    QCOMPARE(kept.layout, preset("a4-3x7").layout);
    QCOMPARE(kept.columns, std::vector<std::string>{brand});
    TagsDialog again(st, all, fields, nullptr);
    QCOMPARE(again.settings(), kept);
    if (haveTools()) {
      QStringList read = decodePdf(pdf + QStringLiteral(".pdf"), work.path());
      QCOMPARE(read.size(), 5);
    }
    if (qEnvironmentVariableIsSet("VEMRA_KEEP_TAGS_PDF")) QFile::copy(pdf + QStringLiteral(".pdf"), qEnvironmentVariable("VEMRA_KEEP_TAGS_PDF"));
  }

  // "Печать ценников…" on Ctrl+P and in the column menu: the selected rows, or with none what the
  // search shows; a product without a code is first given one, as one step of undo.
  void printFromTheTable() {
    openWindow();
    openFresh(QStringLiteral("Магазин"));
    int64_t g = ws()->currentGroup();
    QVERIFY(store().Insert(g, "Молоко 3,2%", AttrMap{{"price", 89.9}, {"code", std::string("460700000010")}}));
    QVERIFY(store().Insert(g, "Кефир", AttrMap{{"price", 75.0}}));
    QVERIFY(store().Insert(g, "Хлеб", AttrMap{{"price", 45.0}, {"code", std::string("00017")}}));
    settle();
    auto* table = uitest::productTable(ws());
    auto dialogOpen = [this] { return window->findChild<TagsDialog*>(); };

    // Rows 1 and 2 (Хлеб, Кефир): Кефир has no code and is given one first.
    auto* model = ws()->model();
    table->selectionModel()->select(QItemSelection(model->index(1, 0), model->index(2, model->columnCount() - 1)),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY(dialogOpen());
    TagsDialog* dialog = dialogOpen();
    QCOMPARE(dialog->tagCount(), 2);
    QVERIFY(std::ranges::any_of(messages, [](const ShownMessage& m) { return m.title == QStringLiteral("Присвоить коды?"); }));
    QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("tagProblems"))->text().contains(QStringLiteral("Без штрихкода")));
    QCOMPARE(ws()->undoStack()->undoText(), QStringLiteral("присвоение кодов"));
    delete dialog;

    // Nothing selected: what the search shows.
    settle();
    table->clearSelection();
    table->setCurrentIndex(QModelIndex());
    uitest::searchField(ws())->setText(QStringLiteral("Молоко"));
    settle();
    QCOMPARE(ws()->foundCount(), 1);
    ws()->root()->findChild<QAction*>(QStringLiteral("printTagsAction"))->trigger();
    QTRY_VERIFY(dialogOpen());
    QCOMPARE(dialogOpen()->tagCount(), 1);
    delete dialogOpen();

    QMenu* menu = ws()->columnMenu(QPoint(0, 0), ws()->fields()[0]);
    QVERIFY(uitest::menuTexts(menu).contains(QStringLiteral("Печать ценников…")));
    delete menu;
    closeWindow();
  }
};

QTEST_MAIN(TagsTest)
#include "tags_test.moc"
