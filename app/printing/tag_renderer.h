#pragma once
// Price tags drawn with QPainter: onto PDF pages, a printer's pages or a preview image. Every
// length is worked out in millimetres and turned into the device's units, so bars and text keep
// their size at any resolution; bars are drawn as rectangles (vectors).

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/model.h"
#include "core/labels/barcode.h"
#include "core/labels/tag_layout.h"

class QIODevice;
class QPainter;
class QPrinter;

namespace vemra::ui {

// One product's tag, ready to draw; its copies are drawn alike.
struct TagItem {
  int64_t productID = 0;
  QString name;
  QString price;
  QString extras;  // the chosen columns' values in one line
  std::optional<labels::Bars> bars;
  labels::BarcodePlan plan;  // valid with bars: the quiet zones and the digits under the bars
  int64_t copies = 1;
};

// The tags of a run: the products that get one, how many tags in all, and those left out.
struct TagRun {
  std::vector<TagItem> items;
  int64_t tags = 0;
  int64_t withoutCode = 0;  // tags without a barcode, for want of a code
  QStringList refused;      // "name: reason" of each product whose code can't be printed
};
// Bars already encoded, by the data they encode: a dialog that prepares its run again at every
// change encodes each code once.
using BarsCache = std::unordered_map<std::string, labels::Bars>;
TagRun prepareTags(const std::vector<Product>& products, const std::vector<Field>& fields,
                   const labels::TagSettings& settings, BarsCache* cache = nullptr);

// Called with the pages done so far; false stops the run.
using PageProgress = std::function<bool(int done, int total)>;

class TagRenderer {
 public:
  TagRenderer(labels::TagLayout layout, const TagRun& run);

  int pageCount() const;
  // Draws page n on a painter whose device is the page (its logical DPI gives the millimetre);
  // outlines marks each tag's edge (for the preview: sheets come cut).
  void drawPage(QPainter& painter, int page, bool outlines = false);
  // The page as a picture of pxPerMM pixels per millimetre, white, with the tags' outlines; its
  // text is fitted as on paper.
  QImage preview(int page, double pxPerMM);

  // Writes every page as a PDF file: to a temporary file first, renamed over path once whole, so
  // a failure or a stop leaves no half-written file. false when stopped.
  Result<bool> writePdf(const QString& path, const PageProgress& progress = nullptr);
  // Sends every page to the printer; false when stopped (the job is then cancelled).
  Result<bool> print(QPrinter& printer, const PageProgress& progress = nullptr);

 private:
  Result<bool> drawAll(QPainter& painter, const std::function<bool()>& newPage, const PageProgress& progress);
  void drawTag(QPainter& painter, const TagItem& item, const labels::RectMM& at);

  // The item of the n-th tag (an item's copies side by side).
  const TagItem& itemOfTag(int64_t n) const;

  labels::TagLayout layout_;
  const TagRun& run_;
  std::vector<int64_t> tagsBefore_;  // per item, the tags of the items before it
  // Per item, its texts fitted to the tag on the device drawn on (copies are fitted once).
  struct fitted {
    double namePt = 0;
    std::vector<QString> nameLines;
    double extrasPt = 0;
    QString extras;
    double pricePt = 0;
    double digitsPt = 0;
  };
  std::vector<std::optional<fitted>> fitted_;
  fitted fit(QPainter& painter, const TagItem& item, const labels::TagParts& parts);
};

}  // namespace vemra::ui
