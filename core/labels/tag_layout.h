#pragma once
// Price tags on paper: where each tag lies on a sheet of labels or a thermal label (millimetres),
// where its parts lie within it, how a name is wrapped into lines, how many copies a product
// gets, and the choices remembered per catalogue. Pure functions, safe on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/model.h"

namespace vemra::labels {

// A rectangle in millimetres from the page's top left corner.
struct RectMM {
  double x = 0, y = 0, w = 0, h = 0;
  bool contains(const RectMM& r, double slack = 1e-6) const {
    return r.x >= x - slack && r.y >= y - slack && r.x + r.w <= x + w + slack && r.y + r.h <= y + h + slack;
  }
};

// A sheet of labels in rows and columns with margins and gaps, or a single label for a thermal
// printer (one tag, the page is the label). Sizes in millimetres.
struct TagLayout {
  bool sheet = true;
  double pageW = 210, pageH = 297;  // a sheet's paper; a single label's size
  int cols = 3, rows = 8;
  double marginX = 0, marginY = 0.5;  // a sheet's left and right, top and bottom margins
  double gapX = 0, gapY = 0;

  int tagsPerPage() const { return sheet ? cols * rows : 1; }
  double tagW() const;
  double tagH() const;
  // The i-th tag of a page, row by row from the top left.
  RectMM tagRect(int indexOnPage) const;
  // An error naming what is wrong when the tags can't be made (too small, off the paper…).
  Status check() const;
  bool operator==(const TagLayout&) const = default;
};

// The smallest tag a name, price and barcode fit on.
inline constexpr double minTagW = 30, minTagH = 18;

// A ready layout: its name for the user and its code in the settings.
struct TagPreset {
  std::string_view code;
  std::string_view title;
  TagLayout layout;
};
// The common A4 sheets (3×7, 3×8, 4×10) and thermal labels (58×40, 58×30, 43×25).
std::span<const TagPreset> TagPresets();
// The preset whose layout this is, if any.
const TagPreset* PresetOf(const TagLayout& layout);

// The parts of one tag, each a rectangle in the tag's own millimetres (from its top left).
struct TagParts {
  RectMM name, extras, price, barcode, digits;
};
// extras: whether a line of chosen column values is shown; barcode: whether the tag has one.
TagParts ArrangeTag(double tagW, double tagH, bool extras, bool barcode);

// A text broken into at most maxLines lines no wider than width, by words; `fits` is false when
// the text had to be cut, and its last line then ends with "…" (a word is cut only before "…",
// and only when it alone is wider than a line). measure gives a text's width.
struct WrappedText {
  std::vector<std::string> lines;
  bool fits = true;
};
WrappedText WrapWords(std::string_view text, double width, int maxLines,
                      const std::function<double(std::string_view)>& measure);

// How many tags a product gets: one, or with a number column chosen, its value there rounded up
// (none for an empty, zero, negative or non-number value; at most maxCopies).
inline constexpr int64_t maxCopies = 10000;
int64_t CopiesOf(const Product& product, std::string_view copiesKey);

// A price as a tag shows it: "1 290 ₽", "99,50 ₽" (a no-break space between groups of digits and
// before the sign); "" when absent or not a number.
std::string FormatPrice(const AttrValue& price, std::string_view currency = "₽");

// What the user chose in the price-tag dialog, kept in the catalogue's settings.
struct TagSettings {
  TagLayout layout;
  std::vector<std::string> columns{};  // keys of the columns shown besides the name and price
  std::string copiesKey{};             // a number column giving the copies, "" for one per product
  bool operator==(const TagSettings&) const = default;
};
inline constexpr std::string_view tagSettingsKey = "price_tags";
std::string EncodeTagSettings(const TagSettings& settings);
// The settings in the text, or the defaults when it is empty or unreadable.
TagSettings DecodeTagSettings(std::string_view text);

}  // namespace vemra::labels
