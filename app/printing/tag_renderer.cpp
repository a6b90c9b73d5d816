/*
 * Turns products into price tags and draws them page by page. prepareTags settles what each tag
 * says, encodes its barcode and counts its copies; a TagRenderer then finds the item for each
 * place on a page, fits its texts once and draws it there. PDF, printer and preview share the same
 * page drawing and differ in the device they draw on. The renderer keeps a reference to the run,
 * which must outlive it unchanged, and its fitted texts hold for one device, so they are cleared
 * when a new output starts.
 */
#include "app/printing/tag_renderer.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

#include "core/fields/fields.h"
#include "core/text/text.h"

namespace vemra::ui {

namespace {

// A point is 1/72 inch, about 0.353 mm.
constexpr double mmPerPt = 25.4 / 72;

QFont tagFont(double pt, bool bold = false) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPointSizeF(pt);
  f.setBold(bold);
  return f;
}

// The device's units per millimetre.
double unitsPerMM(const QPainter& painter) { return painter.device()->logicalDpiX() / 25.4; }

// The offset is in millimetres too and is added before scaling: a part 2 mm into a tag that starts
// at 70 mm begins at 72 * k.
QRectF toDevice(const labels::RectMM& r, double k, double dx = 0, double dy = 0) {
  return QRectF((r.x + dx) * k, (r.y + dy) * k, r.w * k, r.h * k);
}

// The text shown for a value with its column's unit, as the table shows it.
QString valueText(const Product& p, const Field& f) {
  // An absent value gives no text. A true flag is shown by its column's title and a false one not
  // at all, since a bare yes or no would mean nothing on a tag.
  AttrValue v = p.Value(f.Key);
  if (IsAbsent(v)) return {};
  if (const bool* b = std::get_if<bool>(&v)) return *b ? QString::fromStdString(f.Title) : QString();
  // Line breaks and runs of spaces become single spaces, because the extras share one line. The
  // unit is joined with a no-break space.
  QString text = QString::fromStdString(FormatValue(v)).simplified();
  if (!text.isEmpty() && !f.Unit.empty()) text += QChar(0x00a0) + QString::fromStdString(f.Unit);
  return text;
}

// With an exact match a label such as 58 × 40 mm keeps its own size instead of being taken for a
// standard page of nearly the same size.
QPageSize pageSizeOf(const labels::TagLayout& layout) {
  return QPageSize(QSizeF(layout.pageW, layout.pageH), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
}

}  // namespace

// A product becomes an item, is listed in refused with its reason, or is dropped silently for
// having no copies to print. The cache may be null; then each code is encoded anew.
TagRun prepareTags(const std::vector<Product>& products, const std::vector<Field>& fields,
                   const labels::TagSettings& settings, BarsCache* cache) {
  TagRun run;
  const Field* price = nullptr;
  std::vector<const Field*> shown;
  for (const Field& f : fields) {
    if (f.Key == "price") price = &f;
  }
  // The extras keep the order of the settings. Keys that no longer match a field are passed over,
  // as are the name, the price and the code, which have places of their own on the tag.
  for (const std::string& key : settings.columns) {
    auto it = std::ranges::find(fields, key, &Field::Key);
    if (it != fields.end() && it->Key != NameKey && it->Key != "price" && it->Key != "code") shown.push_back(&*it);
  }
  std::string currency = price && !price->Unit.empty() ? price->Unit : "₽";
  // The narrowest room a barcode gets on these tags.
  labels::TagParts parts = labels::ArrangeTag(settings.layout.tagW(), settings.layout.tagH(), !shown.empty(), true);
  for (const Product& p : products) {
    TagItem item;
    item.productID = p.ID;
    item.name = QString::fromStdString(p.Name);
    QString who = item.name.isEmpty() ? QStringLiteral("без названия") : item.name;
    if (price) item.price = QString::fromStdString(labels::FormatPrice(p.Value("price"), currency));
    QStringList extras;
    for (const Field* f : shown) {
      QString t = valueText(p, *f);
      if (!t.isEmpty()) extras << t;
    }
    item.extras = extras.join(QStringLiteral(" · "));
    std::string code = FormatValue(p.Value("code"));
    if (!text::TrimSpace(code).empty()) {
      auto plan = labels::PlanBarcode(code);
      // The steps run from cheap to costly: a code without a plan is refused, then the cache is
      // asked, and only then are the bars encoded. Errors are not cached. Past the check of bars
      // below, plan is known to hold a value too.
      auto bars = [&]() -> Result<labels::Bars> {
        if (!plan) return std::unexpected(plan.error());
        if (cache) {
          if (auto known = cache->find(plan->data); known != cache->end()) return known->second;
        }
        auto encoded = labels::EncodeBars(*plan);
        if (encoded && cache) cache->emplace(plan->data, *encoded);
        return encoded;
      }();
      if (!bars) {
        run.refused << who + QStringLiteral(": ") + QString::fromStdString(bars.error().text());
        continue;
      }
      // The quiet zones take room as well. For example, 95 modules of bars with 11 and 7 of quiet
      // make 113, and in a box of 34 mm each gets 0.30 mm; below minModuleMM the product is
      // refused.
      int modules = bars->modules + plan->quietLeft + plan->quietRight;
      if (parts.barcode.w / modules < labels::minModuleMM) {
        run.refused << who + QStringLiteral(": штрихкод кода «%1» не помещается на этикетке шириной %2 мм")
                                 .arg(QString::fromStdString(plan->data))
                                 .arg(QLocale(QLocale::Russian).toString(settings.layout.tagW(), 'g', 4));
        continue;
      }
      item.plan = *plan;
      item.bars = std::move(*bars);
    }
    item.copies = labels::CopiesOf(p, settings.copiesKey);
    if (item.copies <= 0) continue;
    // Counts tags, not products: one product without a code and with three copies adds 3.
    if (!item.bars) run.withoutCode += item.copies;
    run.tags += item.copies;
    run.items.push_back(std::move(item));
  }
  return run;
}

// Stores running totals for itemOfTag: copies of 3, 1 and 2 give 0, 3 and 4.
TagRenderer::TagRenderer(labels::TagLayout layout, const TagRun& run) : layout_(layout), run_(run) {
  tagsBefore_.reserve(run.items.size());
  int64_t before = 0;
  for (const TagItem& item : run.items) {
    tagsBefore_.push_back(before);
    before += item.copies;
  }
  fitted_.resize(run.items.size());
}

int TagRenderer::pageCount() const {
  // Rounds up: 25 tags at 24 to a page give (25 + 23) / 24 = 2 pages, and no tags give 0.
  int64_t perPage = layout_.tagsPerPage();
  return static_cast<int>((run_.tags + perPage - 1) / perPage);
}

// Finds the first item that starts after tag n and steps back by one. With starts of 0, 3 and 4,
// tag 3 stops at the third item and so belongs to the second. n must lie between 0 and run_.tags -
// 1.
const TagItem& TagRenderer::itemOfTag(int64_t n) const {
  auto it = std::upper_bound(tagsBefore_.begin(), tagsBefore_.end(), n);
  return run_.items[static_cast<size_t>(it - tagsBefore_.begin() - 1)];
}

TagRenderer::fitted TagRenderer::fit(QPainter& painter, const TagItem& item, const labels::TagParts& parts) {
  double k = unitsPerMM(painter);
  QPaintDevice* device = painter.device();
  fitted out;

  // The name: the largest size at which it fits in up to three lines; at the smallest, what fits
  // with "…".
  double boxW = parts.name.w * k, boxH = parts.name.h * k;
  std::string name = item.name.simplified().toStdString();
  // Begins at the size at which two lines, each 1.2 times the font size, would fill the box, kept
  // between 6 and 14 points: a box 10 mm high gives 5 / 0.423, about 11.8.
  double maxPt = std::clamp(parts.name.h / 2 / (1.2 * mmPerPt), 6.0, 14.0), minPt = 5;
  for (double pt = maxPt; pt >= minPt - 1e-9; pt -= 0.5) {
    QFontMetricsF fm(tagFont(pt), device);
    int lines = std::min(3, static_cast<int>(boxH / fm.lineSpacing()));
    // A size whose single line is taller than the box is passed over, except at the bottom of the
    // range, where one line is taken regardless.
    if (lines < 1 && pt > minPt + 0.25) continue;
    auto wrapped = labels::WrapWords(name, boxW, std::max(lines, 1), [&fm](std::string_view s) {
      return fm.horizontalAdvance(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
    });
    // Each size overwrites the one before, so when none fits the whole name the smallest one tried
    // remains.
    out.namePt = pt;
    out.nameLines.clear();
    for (const auto& l : wrapped.lines) out.nameLines.push_back(QString::fromStdString(l));
    if (wrapped.fits) break;
  }

  if (!item.extras.isEmpty() && parts.extras.h > 0) {
    // Three quarters of the box's height, between 5 and 10 points: 3 mm gives about 6.4. The size
    // isn't reduced for long text; WrapWords limits it to one line instead.
    out.extrasPt = std::clamp(parts.extras.h * 0.75 / mmPerPt, 5.0, 10.0);
    QFontMetricsF fm(tagFont(out.extrasPt), device);
    auto one = labels::WrapWords(item.extras.toStdString(), parts.extras.w * k, 1, [&fm](std::string_view s) {
      return fm.horizontalAdvance(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
    });
    out.extras = one.lines.empty() ? QString() : QString::fromStdString(one.lines[0]);
  }

  if (!item.price.isEmpty()) {
    // The price is never cut. It starts at 80% of the box's height, at most 28 points, and shrinks
    // by half points until its width fits or it is down to 5.
    out.pricePt = std::min(parts.price.h * 0.8 / mmPerPt, 28.0);
    while (out.pricePt > 5 && QFontMetricsF(tagFont(out.pricePt, true), device).horizontalAdvance(item.price) >
                                  parts.price.w * k) {
      out.pricePt -= 0.5;
    }
  }
  if (item.bars) {
    out.digitsPt = std::clamp(parts.digits.h * 0.8 / mmPerPt, 4.0, 9.0);
  }
  return out;
}

void TagRenderer::drawTag(QPainter& painter, const TagItem& item, const labels::RectMM& at) {
  double k = unitsPerMM(painter);
  labels::TagParts parts = labels::ArrangeTag(at.w, at.h, !item.extras.isEmpty(), item.bars.has_value());
  // The index comes from the item's address, so item must be an element of run_.items and not a
  // copy.
  size_t index = static_cast<size_t>(&item - run_.items.data());
  // Copies reuse the first one's fit, which relies on all tags of a layout being the same size and
  // on the device staying the same.
  if (!fitted_[index]) fitted_[index] = fit(painter, item, parts);
  const fitted& f = *fitted_[index];

  painter.save();
  painter.setClipRect(toDevice(at, k));  // nothing of a tag is ever drawn on its neighbour
  painter.setPen(Qt::black);

  QFont nameFont = tagFont(f.namePt);
  painter.setFont(nameFont);
  QFontMetricsF nm(nameFont, painter.device());
  QRectF nameBox = toDevice(parts.name, k, at.x, at.y);
  // Text drawn at a point stands on its baseline, so the first line is lowered by the font's
  // ascent to keep it inside the box.
  double y = nameBox.top() + nm.ascent();
  for (const QString& line : f.nameLines) {
    painter.drawText(QPointF(nameBox.left(), y), line);
    y += nm.lineSpacing();
  }

  if (!f.extras.isEmpty()) {
    QFont font = tagFont(f.extrasPt);
    painter.setFont(font);
    QRectF box = toDevice(parts.extras, k, at.x, at.y);
    painter.drawText(QPointF(box.left(), box.top() + QFontMetricsF(font, painter.device()).ascent()), f.extras);
  }

  if (!item.price.isEmpty()) {
    painter.setFont(tagFont(f.pricePt, true));
    painter.drawText(toDevice(parts.price, k, at.x, at.y), Qt::AlignRight | Qt::AlignVCenter, item.price);
  }

  if (item.bars) {
    const labels::Bars& bars = *item.bars;
    const labels::BarcodePlan& plan = item.plan;
    int modules = bars.modules + plan.quietLeft + plan.quietRight;
    // A wide box doesn't stretch the modules past maxModuleMM; the room left over is split evenly
    // on both sides. The lower limit was checked in prepareTags.
    double module = std::min(labels::maxModuleMM, parts.barcode.w / modules);
    // The symbol centred with its quiet zones, which stay clear: nothing else is drawn there.
    double left = at.x + parts.barcode.x + (parts.barcode.w - modules * module) / 2 + plan.quietLeft * module;
    double top = (at.y + parts.barcode.y) * k, height = parts.barcode.h * k;
    // An outline would widen every bar and narrow the gaps between them, so the bars are filled
    // without a pen.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (const auto& bar : bars.bars) {
      painter.drawRect(QRectF((left + bar.x * module) * k, top, bar.width * module * k, height));
    }
    painter.setPen(Qt::black);
    painter.setFont(tagFont(f.digitsPt));
    painter.drawText(toDevice(parts.digits, k, at.x, at.y), Qt::AlignHCenter | Qt::AlignVCenter,
                     QString::fromStdString(plan.data));
  }
  painter.restore();
}

void TagRenderer::drawPage(QPainter& painter, int page, bool outlines) {
  int64_t perPage = layout_.tagsPerPage();
  int64_t first = static_cast<int64_t>(page) * perPage;
  double k = unitsPerMM(painter);
  // The last page may be short: with 25 tags at 24 to a page, page 1 starts at tag 24 and draws
  // just that one.
  for (int i = 0; i < perPage && first + i < run_.tags; ++i) {
    labels::RectMM at = layout_.tagRect(i);
    drawTag(painter, itemOfTag(first + i), at);
  }
  if (outlines) {
    painter.save();
    // A pen of width 0 is one device pixel wide at any scale. Places without a tag are outlined
    // too.
    painter.setPen(QPen(QColor(0xc8, 0xc8, 0xc8), 0));
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < perPage; ++i) painter.drawRect(toDevice(layout_.tagRect(i), k));
    painter.restore();
  }
}

QImage TagRenderer::preview(int page, double pxPerMM) {
  // Drawn finer than shown, then scaled down: text measured at a screen's few pixels per
  // millimetre would be fitted unlike the printed tag.
  constexpr double finePxPerMM = 12;
  double fine = std::max(pxPerMM, finePxPerMM);
  QImage image(static_cast<int>(std::ceil(layout_.pageW * fine)), static_cast<int>(std::ceil(layout_.pageH * fine)),
               QImage::Format_RGB32);
  // The resolution is what unitsPerMM reads back: 12 pixels per millimetre are 12000 dots per
  // metre, about 305 dpi, which gives about 12 again.
  image.setDotsPerMeterX(static_cast<int>(std::lround(fine * 1000)));
  image.setDotsPerMeterY(static_cast<int>(std::lround(fine * 1000)));
  image.fill(Qt::white);
  std::ranges::fill(fitted_, std::nullopt);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  drawPage(painter, page, true);
  painter.end();
  // Drops the fits measured on the image, so that the next device gets its own.
  std::ranges::fill(fitted_, std::nullopt);
  // The exact comparison holds because std::max returns one of its arguments unchanged.
  if (fine == pxPerMM) return image;
  return image.scaled(static_cast<int>(std::ceil(layout_.pageW * pxPerMM)), static_cast<int>(std::ceil(layout_.pageH * pxPerMM)),
                      Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The painter must already have begun, which opens the first page; newPage is called only between
// pages. An error means a page couldn't be started, false that progress asked to stop, even after
// the last page.
Result<bool> TagRenderer::drawAll(QPainter& painter, const std::function<bool()>& newPage,
                                  const PageProgress& progress) {
  std::ranges::fill(fitted_, std::nullopt);
  int pages = pageCount();
  for (int page = 0; page < pages; ++page) {
    if (page > 0 && !newPage()) return fail("не удалось начать новую страницу");
    drawPage(painter, page);
    if (progress && !progress(page + 1, pages)) return false;
  }
  return true;
}

Result<bool> TagRenderer::writePdf(const QString& path, const PageProgress& progress) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString().toStdString());
  Result<bool> done = true;
  {
    // The writer lives in this inner block so that it is finished and gone before the file is
    // committed or cancelled.
    QPdfWriter writer(&file);
    writer.setTitle(QStringLiteral("Ценники"));
    writer.setCreator(QStringLiteral("Вемра"));
    // About 47 units per millimetre, so a module of 0.3 mm is some 14 units wide.
    writer.setResolution(1200);
    // Without margins the origin is the corner of the page, from which the layout's millimetres
    // are counted.
    writer.setPageLayout(QPageLayout(pageSizeOf(layout_), QPageLayout::Portrait, QMarginsF()));
    QPainter painter;
    if (!painter.begin(&writer)) return fail("не удалось начать файл PDF");
    done = drawAll(painter, [&writer] { return writer.newPage(); }, progress);
    painter.end();
  }
  // Both an error and a stop discard the temporary file, and whatever was at path stays as it was.
  if (!done || !*done) {
    file.cancelWriting();
    return done;
  }
  if (!file.commit()) return fail(file.errorString().toStdString());
  return true;
}

Result<bool> TagRenderer::print(QPrinter& printer, const PageProgress& progress) {
  // Full page puts the origin at the paper's corner instead of the printable area's. This and the
  // layout are set before the painter begins, so that they hold from the first page.
  printer.setFullPage(true);
  printer.setPageLayout(QPageLayout(pageSizeOf(layout_), QPageLayout::Portrait, QMarginsF()));
  printer.setDocName(QStringLiteral("Ценники"));
  QPainter painter;
  if (!painter.begin(&printer)) return fail("не удалось начать печать");
  auto done = drawAll(painter, [&printer] { return printer.newPage(); }, progress);
  // Aborted before the painter ends, since ending it would complete the job.
  if (!done || !*done) printer.abort();
  painter.end();
  return done;
}

}  // namespace vemra::ui
