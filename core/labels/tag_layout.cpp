/*
 * Computes the geometry and the text of price tags from plain values, with no drawing and no
 * shared mutable state. A layout divides the paper into equal tags, and each tag is then split
 * into stacked parts. Names are wrapped through a measuring function the caller supplies, so
 * widths and results must be in the same unit as that function. Settings go to JSON and back, and
 * a decoded layout is accepted only after it passes the same check that produces the user's error
 * messages.
 */
#include "core/labels/tag_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/fields/fields.h"

namespace vemra::labels {

namespace {

// "42,3": millimetres as the user reads them.
std::string mm(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s(buf);
  // Whole sizes lose their fraction: 70.0 reads "70", while 42.3 reads "42,3". The test looks for
  // a point, so it must run before the point becomes a comma.
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  std::ranges::replace(s, '.', ',');
  return s;
}

// Gaps stay at their default of 0, so the margins alone absorb what the grid leaves over: for 3 ×
// 7 with marginY 0.45, (297 - 0.9) / 7 = 42.3 mm per tag.
constexpr TagLayout sheetOf(int cols, int rows, double marginX, double marginY) {
  return TagLayout{.sheet = true, .pageW = 210, .pageH = 297, .cols = cols, .rows = rows, .marginX = marginX,
                   .marginY = marginY};
}
constexpr TagLayout labelOf(double w, double h) {
  return TagLayout{.sheet = false, .pageW = w, .pageH = h, .cols = 1, .rows = 1, .marginX = 0, .marginY = 0};
}

// Order matters: DecodeTagSettings takes its defaults from index 1, the 3 × 8 sheet.
const std::array<TagPreset, 6> presets = {{
    {"a4-3x7", "Лист A4, 3 × 7 (70 × 42,3 мм)", sheetOf(3, 7, 0, 0.45)},
    {"a4-3x8", "Лист A4, 3 × 8 (70 × 37 мм)", sheetOf(3, 8, 0, 0.5)},
    {"a4-4x10", "Лист A4, 4 × 10 (52,5 × 29,7 мм)", sheetOf(4, 10, 0, 0)},
    {"58x40", "Термоэтикетка 58 × 40 мм", labelOf(58, 40)},
    {"58x30", "Термоэтикетка 58 × 30 мм", labelOf(58, 30)},
    {"43x25", "Термоэтикетка 43 × 25 мм", labelOf(43, 25)},
}};

constexpr std::string_view ellipsis = "…";

// The length of the UTF-8 sequence that begins with byte c.
size_t utf8Length(unsigned char c) {
  if (c >= 0xf0) return 4;
  if (c >= 0xe0) return 3;
  if (c >= 0xc0) return 2;
  // A stray continuation byte also counts as one, so a walk over malformed text still advances.
  return 1;
}

// The longest beginning of text that, followed by "…", is no wider than width (cut between
// characters); "…" alone when not even one character fits.
std::string cutWithEllipsis(std::string_view text, double width, const std::function<double(std::string_view)>& measure) {
  size_t best = 0;
  for (size_t at = 0; at < text.size();) {
    // The clamp keeps a sequence truncated at the end of the text from reaching past it.
    size_t next = std::min(text.size(), at + utf8Length(static_cast<unsigned char>(text[at])));
    std::string candidate(text.substr(0, next));
    candidate += ellipsis;
    // Stopping at the first prefix that is too wide relies on measure not shrinking as text is
    // added.
    if (measure(candidate) > width) break;
    best = next;
    at = next;
  }
  return std::string(text.substr(0, best)) + std::string(ellipsis);
}

}  // namespace

// There is one gap fewer than there are columns. Divides by cols, which check() therefore tests
// before asking for the size.
double TagLayout::tagW() const { return sheet ? (pageW - 2 * marginX - (cols - 1) * gapX) / cols : pageW; }
double TagLayout::tagH() const { return sheet ? (pageH - 2 * marginY - (rows - 1) * gapY) / rows : pageH; }

RectMM TagLayout::tagRect(int indexOnPage) const {
  if (!sheet) return {0, 0, pageW, pageH};
  // On the 3 × 8 sheet, index 4 is row 1, column 1, so its corner is at x = 70, y = 0.5 + 37 =
  // 37.5. The index is not checked against tagsPerPage().
  int row = indexOnPage / cols, col = indexOnPage % cols;
  double w = tagW(), h = tagH();
  return {marginX + col * (w + gapX), marginY + row * (h + gapY), w, h};
}

Status TagLayout::check() const {
  // Written as a negated "within range" so that NaN, which fails every comparison, is refused too.
  if (!(pageW >= 10 && pageW <= 1000 && pageH >= 10 && pageH <= 1000)) {
    return fail("размер бумаги " + mm(pageW) + " × " + mm(pageH) + " мм вне пределов 10–1000 мм");
  }
  if (sheet && (cols < 1 || cols > 20 || rows < 1 || rows > 40)) {
    return fail("на листе может быть от 1 до 20 колонок и от 1 до 40 рядов этикеток");
  }
  if (sheet && (marginX < 0 || marginY < 0 || gapX < 0 || gapY < 0)) {
    return fail("поля и промежутки не могут быть отрицательными");
  }
  double w = tagW(), h = tagH();
  // A NaN margin or gap passes the sign test above but makes the size NaN, and is refused here.
  // Oversized margins give a negative size, which the message shows as 0.
  if (!(w >= minTagW && h >= minTagH)) {
    return fail("этикетка " + mm(std::max(w, 0.0)) + " × " + mm(std::max(h, 0.0)) + " мм слишком мала: нужно не меньше " +
                mm(minTagW) + " × " + mm(minTagH) + " мм");
  }
  return {};
}

std::span<const TagPreset> TagPresets() { return presets; }

const TagPreset* PresetOf(const TagLayout& layout) {
  auto close = [](double a, double b) { return std::abs(a - b) < 1e-6; };
  for (const TagPreset& p : presets) {
    const TagLayout& l = p.layout;
    if (l.sheet != layout.sheet || !close(l.pageW, layout.pageW) || !close(l.pageH, layout.pageH)) continue;
    // For a single label only the paper size counts; its grid, margins and gaps play no part in
    // tagRect.
    if (!l.sheet) return &p;
    if (l.cols == layout.cols && l.rows == layout.rows && close(l.marginX, layout.marginX) &&
        close(l.marginY, layout.marginY) && close(l.gapX, layout.gapX) && close(l.gapY, layout.gapY)) {
      return &p;
    }
  }
  return nullptr;
}

TagParts ArrangeTag(double tagW, double tagH, bool extras, bool barcode) {
  // On a 58 × 40 tag with everything shown, pad is 2.4 and h 35.2; digits get 3.5, bars 10.56,
  // price 8.448 and extras 3.872, leaving 8.82 for the name.
  double pad = std::clamp(0.06 * std::min(tagW, tagH), 1.2, 3.0);
  double w = tagW - 2 * pad, h = tagH - 2 * pad;
  double digitsH = barcode ? std::clamp(0.1 * h, 2.2, 3.5) : 0;
  double barH = barcode ? std::clamp(0.3 * h, 6.0, 20.0) : 0;
  double priceH = std::clamp(0.24 * h, 4.0, 14.0);
  double extrasH = extras ? std::clamp(0.11 * h, 2.2, 4.5) : 0;
  // The name takes whatever the clamped parts leave. At the minimum 30 × 18 mm with all parts that
  // is 1.2 mm; on smaller tags it stops at 0 and the lower parts run past the padding.
  double nameH = std::max(0.0, h - digitsH - barH - priceH - extrasH);
  TagParts parts;
  // Parts are stacked from the top, and an absent one keeps a rectangle of zero height, so it
  // takes no room.
  double y = pad;
  parts.name = {pad, y, w, nameH};
  y += nameH;
  parts.extras = {pad, y, w, extrasH};
  y += extrasH;
  parts.price = {pad, y, w, priceH};
  y += priceH;
  parts.barcode = {pad, y, w, barH};
  y += barH;
  parts.digits = {pad, y, w, digitsH};
  return parts;
}

WrappedText WrapWords(std::string_view text, double width, int maxLines,
                      const std::function<double(std::string_view)>& measure) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  WrappedText out;
  maxLines = std::max(maxLines, 1);
  // The last line holds `last` and more would have to follow: it ends with "…", whole words
  // dropped from its end until it fits; a word is cut only when it stands alone.
  auto finish = [&](std::string last, std::string_view overflow) {
    out.fits = false;
    if (last.empty()) {
      out.lines.push_back(cutWithEllipsis(overflow, width, measure));
      return out;
    }
    // Each pass removes the last word or returns, so the loop ends even when the ellipsis alone is
    // wider than the line.
    while (measure(last + std::string(ellipsis)) > width) {
      size_t space = last.rfind(' ');
      if (space == std::string::npos) {
        out.lines.push_back(cutWithEllipsis(last, width, measure));
        return out;
      }
      last.resize(space);
    }
    out.lines.push_back(last + std::string(ellipsis));
    return out;
  };
  std::string line;
  for (std::string_view word : words) {
    std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (measure(candidate) <= width) {
      line = std::move(candidate);
      continue;
    }
    if (!line.empty()) {
      // The line in progress would be the last one allowed and this word does not fit on it, so
      // wrapping ends here. Otherwise a free line remains after the push below, which the final
      // push and finish rely on.
      if (static_cast<int>(out.lines.size()) + 1 == maxLines) return finish(line, word);
      out.lines.push_back(std::move(line));
      line.clear();
      if (measure(word) <= width) {
        line = std::string(word);
        continue;
      }
    }
    // Wrapping ends here even if more lines are allowed, and the words after this one are dropped.
    return finish("", word);  // a word wider than a whole line
  }
  // Text without words leaves no lines at all, with fits still true.
  if (!line.empty()) out.lines.push_back(std::move(line));
  return out;
}

int64_t CopiesOf(const Product& product, std::string_view copiesKey) {
  if (copiesKey.empty()) return 1;
  AttrValue v = product.Value(copiesKey);
  double n = 0;
  if (const auto* d = std::get_if<double>(&v)) {
    n = *d;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    auto [parsed, ok] = parseNum(*s);
    if (!ok) return 0;
    n = parsed;
  } else {
    // Absent and yes/no values give no tags.
    return 0;
  }
  if (!std::isfinite(n) || n <= 0) return 0;
  // The small subtraction keeps floating-point noise from adding a tag: 3.0000000000000004 gives
  // 3, while 2.1 still gives 3. The cap is applied before the cast, so a huge number cannot
  // overflow the integer.
  return static_cast<int64_t>(std::min(std::ceil(n - 1e-9), static_cast<double>(maxCopies)));
}

std::string FormatPrice(const AttrValue& price, std::string_view currency) {
  double v = 0;
  if (const auto* d = std::get_if<double>(&price)) {
    v = *d;
  } else if (const auto* s = std::get_if<std::string>(&price)) {
    auto [parsed, ok] = parseNum(*s);
    if (!ok) return "";
    v = parsed;
  } else {
    return "";
  }
  // The limit keeps the amount in hundredths below 1e17, within int64_t.
  if (!std::isfinite(v) || std::abs(v) >= 1e15) return "";
  constexpr std::string_view nbsp = "\u00a0";
  // Rounding to hundredths before splitting lets a carry reach the whole part: 99.999 becomes
  // 10000 hundredths, shown as "100" and not "99,100".
  double cents = std::round(std::abs(v) * 100);
  auto whole = static_cast<int64_t>(cents / 100);
  auto fraction = static_cast<int64_t>(cents) % 100;
  std::string digits = std::to_string(whole), grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes wherever a multiple of three digits remains: in "1290" that is before the 2.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += nbsp;
    grouped += digits[i];
  }
  // The sign depends on the rounded amount, so -0.004 shows as "0" without a minus.
  std::string out = (v < 0 && cents > 0 ? "-" : "") + grouped;
  if (fraction != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ",%02d", static_cast<int>(fraction));
    out += buf;
  }
  if (!currency.empty()) out += std::string(nbsp) + std::string(currency);
  return out;
}

std::string EncodeTagSettings(const TagSettings& s) {
  const TagLayout& l = s.layout;
  // These key names and two-element arrays are what DecodeTagSettings looks for; a change on one
  // side alone makes saved choices fall back to defaults.
  nlohmann::json j = {
      {"sheet", l.sheet},          {"page", {l.pageW, l.pageH}},       {"grid", {l.cols, l.rows}},
      {"margins", {l.marginX, l.marginY}}, {"gaps", {l.gapX, l.gapY}}, {"columns", s.columns},
      {"copies", s.copiesKey},
  };
  return j.dump();
}

TagSettings DecodeTagSettings(std::string_view text) {
  TagSettings out;
  out.layout = presets[1].layout;
  // With exceptions off, malformed or empty text gives a discarded value instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto pair = [&j](const char* key, auto& a, auto& b) {
    auto it = j.find(key);
    // Both numbers are taken or neither, so a damaged pair keeps its two defaults.
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number()) return;
    (*it)[0].get_to(a);
    (*it)[1].get_to(b);
  };
  TagLayout l = out.layout;
  if (auto it = j.find("sheet"); it != j.end() && it->is_boolean()) l.sheet = it->get<bool>();
  pair("page", l.pageW, l.pageH);
  pair("grid", l.cols, l.rows);
  pair("margins", l.marginX, l.marginY);
  pair("gaps", l.gapX, l.gapY);
  // The layout is accepted or rejected as a whole. {"grid":[4,10]} alone keeps the default 0.5
  // margin, giving 52.5 × 29.6 mm tags, and passes; after a failure the 3 × 8 sheet stays, but
  // columns and copies are still read.
  if (l.check()) out.layout = l;
  if (auto it = j.find("columns"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) out.columns.push_back(c.get<std::string>());
    }
  }
  if (auto it = j.find("copies"); it != j.end() && it->is_string()) out.copiesKey = it->get<std::string>();
  return out;
}

}  // namespace vemra::labels
