#include "core/sheets/import_plan.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/store/column_rules.h"
#include "core/text/text.h"

namespace vemra::sheets {
namespace {

// The rows looked at for titles.
constexpr size_t headerSearchRows = 30;

// A title reduced for comparison: lower case, ё as е, punctuation as spaces, single spaces.
std::string normalTitle(std::string_view title) {
  std::string lower = text::ToLower(text::TrimSpace(title));
  std::string out;
  for (size_t i = 0; i < lower.size(); ++i) {
    auto c = static_cast<unsigned char>(lower[i]);
    if (c == 0xD1 && i + 1 < lower.size() && static_cast<unsigned char>(lower[i + 1]) == 0x91) {  // ё
      out += "е";
      ++i;
    } else if (c < 0x80 && !std::isalnum(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// What a title means, by the words sellers and shop systems use for it.
struct Meaning {
  std::string_view key;  // the preset column's key; "" for a meaning no preset column has
  std::vector<std::string_view> words;
};

const std::vector<Meaning>& meanings() {
  static const std::vector<Meaning> list = {
      {"name", {"название", "наименование", "наименование товара", "название товара", "товар", "продукт",
                "номенклатура", "имя", "позиция", "name", "product", "product name", "item", "title"}},
      {"code", {"код", "артикул", "арт", "штрихкод", "штрих код", "баркод", "код товара", "sku", "code", "barcode",
                "ean", "article", "id"}},
      {"price", {"цена", "стоимость", "розница", "розничная цена", "цена продажи", "цена руб", "price", "cost",
                 "retail price"}},
      {"brand", {"бренд", "марка", "торговая марка", "производитель", "фирма", "brand", "manufacturer", "vendor"}},
      {"volume", {"объем", "объем мл", "мл", "емкость", "volume", "ml"}},
      {"concentration", {"концентрация", "тип", "тип аромата", "concentration"}},
      {"tester", {"тестер", "tester"}},
      {"decant", {"отливант", "распив", "decant"}},
      {"gender", {"пол", "для кого", "gender", "sex"}},
      {"", {"остаток", "остатки", "количество", "кол во", "колво", "наличие", "в наличии", "склад", "qty",
            "quantity", "stock"}},
  };
  return list;
}

// The meaning a normalised title has: exact synonym, or a synonym followed by more words
// ("цена руб", "объем флакона").
const Meaning* meaningOf(const std::string& normal) {
  const Meaning* prefixHit = nullptr;
  for (const Meaning& m : meanings()) {
    for (std::string_view w : m.words) {
      if (normal == w) return &m;
      if (!prefixHit && normal.size() > w.size() && normal.starts_with(w) && normal[w.size()] == ' ') prefixHit = &m;
    }
  }
  return prefixHit;
}

// Which of comma and point a column's numbers group thousands with; the other is the decimal
// mark. Told from all of the column's values: "1,234.50" or "1,234,567" show grouping commas,
// "12,5" a decimal comma; "2,500" alone could be either and reads as a decimal comma, as in
// Russian tables, unless another value in its column settles it.
struct NumberStyle {
  char grouping = 0;  // ',' or '.', 0 for none
};

// The value of a text as a number with the grouping character taken out.
std::pair<double, bool> readNumber(std::string_view s, NumberStyle style = {});

// Signs and words a number may be written with after it: a percent, a currency.
constexpr std::array<std::string_view, 7> numberUnits = {"%", "₽", "руб.", "руб", "р.", "$", "€"};

// The text without the sign or word written after its number ("990 руб." → "990").
std::string_view withoutUnit(std::string_view s) {
  for (std::string_view unit : numberUnits) {
    if (s.ends_with(unit)) return text::TrimSpace(s.substr(0, s.size() - unit.size()));
  }
  return s;
}

NumberStyle inferNumberStyle(const std::vector<const Cell*>& values) {
  int commaGroups = 0, commaDecimals = 0, dotGroups = 0, dotDecimals = 0;
  for (const Cell* c : values) {
    if (!c || c->kind != Cell::Kind::Text) continue;
    // The point of "руб." or "р." is no decimal mark.
    std::string_view s = withoutUnit(text::TrimSpace(c->text));
    size_t commas = std::count(s.begin(), s.end(), ','), dots = std::count(s.begin(), s.end(), '.');
    if (commas + dots == 0 || s.size() > 40) continue;
    if (commas && dots) {
      (s.rfind('.') > s.rfind(',') ? commaGroups : dotGroups)++;
      continue;
    }
    char mark = commas ? ',' : '.';
    size_t count = commas + dots;
    size_t at = s.rfind(mark);
    size_t digitsAfter = 0;
    while (at + 1 + digitsAfter < s.size() && std::isdigit(static_cast<unsigned char>(s[at + 1 + digitsAfter]))) ++digitsAfter;
    if (count > 1) (mark == ',' ? commaGroups : dotGroups)++;
    else if (digitsAfter != 3) (mark == ',' ? commaDecimals : dotDecimals)++;
  }
  if (commaGroups > 0 && commaDecimals == 0) return {','};
  if (dotGroups > 0 && dotDecimals == 0) return {'.'};
  return {};
}

// Whether the text is a number as people write prices: spaces, no-break spaces and a currency
// sign or word are allowed.
std::pair<double, bool> readNumber(std::string_view s, NumberStyle style) {
  std::string clean;
  clean.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i).starts_with("\xC2\xA0")) ++i;                                  // no-break space
    else if (s.substr(i).starts_with("\xE2\x80\xAF")) i += 2;                      // narrow no-break space
    else clean += s[i];
  }
  // The sign goes before the grouping character does: the point of "руб." is the word's.
  std::string_view v = withoutUnit(text::TrimSpace(clean));
  if (style.grouping == 0) return parseNum(v);
  std::string digits;
  digits.reserve(v.size());
  for (char ch : v) {
    if (ch != style.grouping) digits += ch;
  }
  return parseNum(digits);
}

bool isNoWord(std::string_view s) {
  static constexpr std::array<std::string_view, 8> no = {"нет", "no", "false", "0", "-", "н", "n", "—"};
  std::string lower = text::ToLower(text::TrimSpace(s));
  return std::find(no.begin(), no.end(), lower) != no.end();
}

// ГГГГ/ММ/ДД or ГГГГ-ММ-ДД (how shop systems and ISO write dates) as ДД.ММ.ГГГГ; "" for other text.
std::string yearFirstDate(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.size() != 10) return {};
  auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (!(digit(0) && digit(1) && digit(2) && digit(3) && (s[4] == '/' || s[4] == '-' || s[4] == '.') && digit(5) &&
        digit(6) && s[7] == s[4] && digit(8) && digit(9))) {
    return {};
  }
  return std::string(s.substr(8, 2)) + "." + std::string(s.substr(5, 2)) + "." + std::string(s.substr(0, 4));
}

// ДД.ММ.ГГГГ or ДД.ММ.ГГ, with dots or slashes, or a year-first date.
bool looksLikeDate(std::string_view s) {
  s = text::TrimSpace(s);
  if (!yearFirstDate(s).empty()) return true;
  if (s.size() != 8 && s.size() != 10) return false;
  auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  return digit(0) && digit(1) && (s[2] == '.' || s[2] == '/') && digit(3) && digit(4) && s[5] == s[2] && digit(6) &&
         digit(7) && (s.size() == 8 || (digit(8) && digit(9)));
}

// A number shown as a percent: by its cell's format, or written so ("15 %").
bool shownAsPercent(const Cell& c) {
  return c.percent || (c.kind == Cell::Kind::Text && text::TrimSpace(c.text).ends_with('%'));
}

// A number shown as money: by its cell's format, or written with a currency sign ("1 500 ₽").
bool shownAsCurrency(const Cell& c) {
  if (c.currency) return true;
  if (c.kind != Cell::Kind::Text) return false;
  std::string_view s = text::TrimSpace(c.text);
  return std::any_of(numberUnits.begin() + 1, numberUnits.end(), [&](std::string_view unit) { return s.ends_with(unit); }) &&
         readNumber(s).second;
}

// A text of digits with a leading zero is a code, not a number.
bool leadingZero(std::string_view s) { return s.size() > 1 && s[0] == '0' && s[1] >= '0' && s[1] <= '9'; }

// Asks the progress callback, every so many rows, whether to go on: a stop is answered in a blink
// even on a million rows.
class rowCheck {
 public:
  rowCheck(const Progress& progress, int64_t total) : progress_(progress), total_(total) {}
  // False once a stop was asked for.
  bool go(int64_t done) {
    if (stopped_) return false;
    if (!progress_ || ++since_ < everyRows) return true;
    since_ = 0;
    stopped_ = !progress_(std::min(done, total_), total_);
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr int everyRows = 4096;
  const Progress& progress_;
  int64_t total_;
  int since_ = 0;
  bool stopped_ = false;
};

const Cell* cellAt(const Row& row, size_t col) { return col < row.size() && !row[col].empty() ? &row[col] : nullptr; }

std::string columnLetters(size_t col) {
  std::string s;
  for (size_t n = col + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

const Field* fieldByKey(const std::vector<Field>& columns, std::string_view key) {
  for (const Field& f : columns) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

// The value a cell gives in a column, and whether it fits there.
struct Converted {
  AttrValue value;
  bool fits = true;
};

// fraction: a percent lands as a fraction (0.15 for 15 %), not as the percent seen.
Converted convert(const Cell& cell, const Field& field, NumberStyle style, bool fraction) {
  if (cell.kind == Cell::Kind::Error) return {{}, false};
  if (cell.kind == Cell::Kind::Number && field.Type == field_type::Number) {
    return {fraction && cell.percent ? cell.number / 100 : cell.number};
  }
  // A text is looked at where it is; only other cells have their text made.
  std::string made;
  std::string_view shown = cell.text;
  if (cell.kind != Cell::Kind::Text && cell.kind != Cell::Kind::Date) shown = made = CellText(cell);
  std::string_view trimmed = text::TrimSpace(shown);
  if (trimmed.empty()) return {};
  if (trimmed.size() > maxValueBytes) return {{}, false};
  if (field.Key == NameKey) return {std::string(trimmed)};
  if (field.Type == field_type::Number) {
    if (auto [n, ok] = readNumber(trimmed, style); ok) return {fraction && trimmed.ends_with('%') ? n / 100 : n};
    return {{}, false};
  }
  if (field.Type == field_type::Date) {
    if (std::string date = yearFirstDate(trimmed); !date.empty()) return {std::move(date)};
  }
  if (field.Type == field_type::Bool) {
    if (cell.kind == Cell::Kind::Bool || cell.kind == Cell::Kind::Number) {
      return cell.number != 0 ? Converted{true} : Converted{};
    }
    if (isTrue(trimmed)) return {true};
    if (isNoWord(trimmed)) return {};
    return {{}, false};
  }
  return {std::string(trimmed)};
}

}  // namespace

int64_t FindHeaderRow(const Sheet& sheet) {
  size_t limit = std::min(sheet.rows.size(), headerSearchRows);
  size_t width = sheet.width();
  int64_t best = -1;
  int bestScore = 0;
  for (size_t r = 0; r < limit; ++r) {
    const Row& row = sheet.rows[r];
    int filled = 0, texts = 0, known = 0;
    for (const Cell& c : row) {
      if (c.empty()) continue;
      ++filled;
      if (c.kind == Cell::Kind::Text && !readNumber(c.text).second) {
        ++texts;
        if (meaningOf(normalTitle(c.text))) ++known;
      }
    }
    // A title line above the table has one cell; titles fill most of the table's width.
    if (filled < 2 && width >= 2) continue;
    if (texts != filled) continue;
    int score = known * 4 + texts;
    // Titles stand over data: some later row has a number where this one has a text.
    bool overData = false;
    for (size_t d = r + 1; d < std::min(sheet.rows.size(), r + 6) && !overData; ++d) {
      for (size_t c = 0; c < sheet.rows[d].size() && !overData; ++c) {
        const Cell* cell = cellAt(sheet.rows[d], c);
        overData = cell && cellAt(row, c) &&
                   (cell->kind == Cell::Kind::Number || (cell->kind == Cell::Kind::Text && readNumber(cell->text).second));
      }
    }
    if (known == 0 && !overData) continue;
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int64_t>(r);
    }
  }
  return best;
}

std::string MatchTitle(std::string_view title, const std::vector<Field>& columns) {
  std::string normal = normalTitle(title);
  if (normal.empty()) return {};
  for (const Field& f : columns) {
    if (normalTitle(f.Title) == normal) return f.Key;
  }
  const Meaning* meaning = meaningOf(normal);
  if (!meaning) return {};
  for (const Field& f : columns) {
    if (!meaning->key.empty() && f.Key == meaning->key) return f.Key;
    if (meaningOf(normalTitle(f.Title)) == meaning) return f.Key;
  }
  return {};
}

Field InferColumn(std::string title, const std::vector<const Cell*>& values) {
  Field field;
  field.Title = std::move(title);
  field.Type = std::string(field_type::Text);
  size_t numbers = 0, bools = 0, dates = 0, total = 0;
  std::vector<std::string> distinct;
  std::unordered_map<std::string, size_t> seen;
  bool longText = false;
  NumberStyle style = inferNumberStyle(values);
  for (const Cell* c : values) {
    if (!c || c->empty() || c->kind == Cell::Kind::Error) continue;
    ++total;
    std::string shown = CellText(*c);
    std::string_view s = text::TrimSpace(shown);
    if (c->kind == Cell::Kind::Number || (c->kind == Cell::Kind::Text && !leadingZero(s) && readNumber(s, style).second)) {
      ++numbers;
    }
    if (c->kind == Cell::Kind::Bool || (c->kind == Cell::Kind::Text && (isTrue(s) || isNoWord(s)))) ++bools;
    if (c->kind == Cell::Kind::Date || (c->kind == Cell::Kind::Text && looksLikeDate(s))) ++dates;
    if (s.size() > 40) longText = true;
    if (seen.size() <= 30 && seen.emplace(std::string(s), distinct.size()).second) distinct.emplace_back(s);
  }
  if (total == 0) return field;
  auto most = [&](size_t n) { return n * 10 >= total * 9; };
  if (most(numbers)) field.Type = std::string(field_type::Number);
  else if (most(bools)) field.Type = std::string(field_type::Bool);
  else if (most(dates)) field.Type = std::string(field_type::Date);
  else if (!longText && seen.size() <= 30 && total >= 6 && distinct.size() * 3 <= total) {
    field.Type = std::string(field_type::Select);
    field.Options = distinct;
  }
  return field;
}

namespace {

// A text that is no number, no date and not blank.
bool isWordCell(const Cell& c) {
  if (c.kind != Cell::Kind::Text) return false;
  std::string_view s = text::TrimSpace(c.text);
  return !s.empty() && !readNumber(s).second && !looksLikeDate(s);
}

// Whether some of the rows after `row` have a number where `row` has a word: titles stand over
// data.
bool overNumbers(const Sheet& sheet, size_t row, size_t width) {
  const Row& r = sheet.rows[row];
  for (size_t d = row + 1; d < std::min(sheet.rows.size(), row + 6); ++d) {
    for (size_t c = 0; c < std::min(r.size(), width); ++c) {
      const Cell* cell = cellAt(sheet.rows[d], c);
      if (cell && !r[c].empty() &&
          (cell->kind == Cell::Kind::Number || (cell->kind == Cell::Kind::Text && readNumber(cell->text).second))) {
        return true;
      }
    }
  }
  return false;
}

bool startsWithWord(std::string_view lower, std::string_view word) {
  if (!lower.starts_with(word)) return false;
  if (lower.size() == word.size()) return true;
  auto next = static_cast<unsigned char>(lower[word.size()]);
  return next < 0x80 && !std::isalnum(next);  // "итого:", "всего по разделу", not "итоговый"
}

// A totals row: a SUM formula in it, or a cell that begins with "Итого" or "Всего".
bool isTotalRow(const Sheet& sheet, size_t r) {
  if (sheet.marked(r, Sheet::SumRow)) return true;
  for (const Cell& c : sheet.rows[r]) {
    if (c.kind != Cell::Kind::Text) continue;
    std::string lower = text::ToLower(text::TrimSpace(c.text));
    if (startsWithWord(lower, "итого") || startsWithWord(lower, "всего") || startsWithWord(lower, "итог") ||
        startsWithWord(lower, "total") || startsWithWord(lower, "subtotal")) {
      return true;
    }
  }
  return false;
}

// The one word cell of a row that has nothing else (in the visible columns), or null.
const Cell* loneWordCell(const Sheet& sheet, size_t r, size_t width, bool keepHidden) {
  const Cell* only = nullptr;
  const Row& row = sheet.rows[r];
  for (size_t c = 0; c < std::min(row.size(), width); ++c) {
    if (row[c].empty() || (!keepHidden && sheet.columnHidden(c))) continue;
    if (only) return nullptr;
    only = &row[c];
  }
  return only && isWordCell(*only) ? only : nullptr;
}

}  // namespace

ImportPlan PlanImport(const Sheet& sheet, const std::vector<Field>& columns, bool keepHidden) {
  return PlanImport(sheet, columns, keepHidden, Progress{}).value();
}

Result<ImportPlan> PlanImport(const Sheet& sheet, const std::vector<Field>& columns, bool keepHidden,
                              const Progress& progress) {
  rowCheck check(progress, static_cast<int64_t>(sheet.rows.size()));
  ImportPlan plan;
  plan.headerRow = FindHeaderRow(sheet);
  size_t width = std::min(sheet.width(), maxImportColumns);
  size_t firstData = static_cast<size_t>(plan.headerRow + 1);

  // What each row below the header holds.
  plan.rowKinds.assign(sheet.rows.size(), RowKind::Product);
  const Row* header = plan.headerRow >= 0 ? &sheet.rows[static_cast<size_t>(plan.headerRow)] : nullptr;
  // A second header row: words only, over numbers, and under a title merged over several columns
  // (its cell empty here) or itself naming known columns.
  const Row* subHeader = nullptr;
  if (header && firstData < sheet.rows.size() && *header != sheet.rows[firstData]) {
    const Row& row = sheet.rows[firstData];
    bool words = true, underGroup = false, known = false;
    int filled = 0;
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c].empty()) continue;
      ++filled;
      if (!isWordCell(row[c])) words = false;
      if (!cellAt(*header, c)) underGroup = true;
      if (meaningOf(normalTitle(row[c].text))) known = true;
    }
    if (words && filled >= 1 && (underGroup || (known && filled >= 2)) && overNumbers(sheet, firstData, width)) {
      subHeader = &row;
      plan.rowKinds[firstData] = RowKind::SecondHeader;
    }
  }
  // Whether a row of two or more values (a product) comes after each row.
  std::vector<bool> productAfter(sheet.rows.size() + 1, false);
  for (size_t r = sheet.rows.size(); r-- > firstData;) {
    if (!check.go(0)) return std::unexpected(cancelledError());
    size_t filled = std::count_if(sheet.rows[r].begin(), sheet.rows[r].end(), [](const Cell& c) { return !c.empty(); });
    productAfter[r] = productAfter[r + 1] || filled >= 2;
  }
  bool sections = false;
  for (size_t r = firstData; r < sheet.rows.size(); ++r) {
    if (!check.go(static_cast<int64_t>(r))) return std::unexpected(cancelledError());
    if (plan.rowKinds[r] != RowKind::Product) continue;
    if (!keepHidden && sheet.marked(r, Sheet::HiddenRow)) plan.rowKinds[r] = RowKind::Hidden;
    else if (header && sheet.rows[r] == *header) plan.rowKinds[r] = RowKind::RepeatedHeader;
    else if (isTotalRow(sheet, r)) plan.rowKinds[r] = RowKind::Total;
    else if (width >= 2 && productAfter[r + 1] && loneWordCell(sheet, r, width, keepHidden)) {
      plan.rowKinds[r] = RowKind::Section;
      sections = true;
    }
  }

  auto valuesOf = [&](size_t col) {
    std::vector<const Cell*> values;
    for (size_t r = firstData; r < sheet.rows.size() && values.size() < typeSampleRows; ++r) {
      if (plan.rowKinds[r] == RowKind::Product) values.push_back(cellAt(sheet.rows[r], col));
    }
    return values;
  };

  std::unordered_set<std::string> used;
  plan.titles.resize(width);
  plan.targets.resize(width);
  std::string group;  // the last title over a two-level header, for the columns it is merged over
  for (size_t c = 0; c < width; ++c) {
    const Cell* title = header ? cellAt(*header, c) : nullptr;
    const Cell* sub = subHeader ? cellAt(*subHeader, c) : nullptr;
    std::string top = title ? std::string(text::TrimSpace(CellText(*title))) : "";
    if (title) group = top;
    else if (sub) top = group;
    std::string below = sub ? std::string(text::TrimSpace(CellText(*sub))) : "";
    std::string named = top.empty() ? below : below.empty() ? top : top + " " + below;
    plan.titles[c] = named.empty() ? "Колонка " + columnLetters(c) : named;
    if (!keepHidden && sheet.columnHidden(c)) continue;
    std::string key = named.empty() ? "" : MatchTitle(plan.titles[c], columns);
    if (!key.empty() && used.insert(key).second) {
      plan.targets[c] = {ColumnTarget::Kind::Existing, key, {}};
    }
  }
  if (sections) {
    std::string key = MatchTitle("Раздел", columns);
    if (key.empty()) {
      for (std::string_view other : {"Категория", "Группа товаров"}) {
        for (const Field& f : columns) {
          if (key.empty() && normalTitle(f.Title) == normalTitle(other)) key = f.Key;
        }
      }
    }
    Field field;
    field.Title = "Раздел";
    field.Type = std::string(field_type::Text);
    plan.sectionTarget = key.empty() ? ColumnTarget{ColumnTarget::Kind::New, {}, field}
                                     : ColumnTarget{ColumnTarget::Kind::Existing, key, {}};
  }

  // No title names the product: the column of the longest distinct texts does.
  if (fieldByKey(columns, NameKey) && !used.contains(std::string(NameKey))) {
    int64_t bestCol = -1;
    double bestLength = 0;
    for (size_t c = 0; c < width; ++c) {
      if (plan.targets[c].kind != ColumnTarget::Kind::Skip || (!keepHidden && sheet.columnHidden(c))) continue;
      auto values = valuesOf(c);
      size_t texts = 0, length = 0, filled = 0;
      for (const Cell* v : values) {
        if (!v) continue;
        ++filled;
        if (v->kind == Cell::Kind::Text && !readNumber(v->text).second) ++texts, length += v->text.size();
      }
      if (filled == 0 || texts * 10 < filled * 9) continue;
      double average = static_cast<double>(length) / static_cast<double>(texts);
      if (average > bestLength) bestLength = average, bestCol = static_cast<int64_t>(c);
    }
    if (bestCol >= 0) plan.targets[static_cast<size_t>(bestCol)] = {ColumnTarget::Kind::Existing, std::string(NameKey), {}};
  }

  for (size_t c = 0; c < width; ++c) {
    if (plan.targets[c].kind != ColumnTarget::Kind::Skip || (!keepHidden && sheet.columnHidden(c))) continue;
    auto values = valuesOf(c);
    if (std::none_of(values.begin(), values.end(), [](const Cell* v) { return v != nullptr; })) continue;
    plan.targets[c] = {ColumnTarget::Kind::New, {}, InferColumn(plan.titles[c], values)};
  }
  // Columns of percents: most of their values are shown so.
  // Columns of percents, and of money: most of their values are shown so.
  plan.percentShown.assign(width, false);
  plan.percentAsFraction.assign(width, false);
  plan.currencyShown.assign(width, false);
  for (size_t c = 0; c < width; ++c) {
    if (plan.targets[c].kind == ColumnTarget::Kind::Skip) continue;
    size_t filled = 0, percents = 0, money = 0;
    for (const Cell* v : valuesOf(c)) {
      if (!v) continue;
      ++filled;
      percents += shownAsPercent(*v);
      money += shownAsCurrency(*v);
    }
    plan.percentShown[c] = percents > 0 && percents * 2 >= filled;
    plan.currencyShown[c] = money > 0 && money * 2 >= filled;
  }
  return plan;
}

namespace {

// Update mode: the prepared rows matched to the group's products; the rows left to add stay in
// prepared.rows.
bool matchExisting(PreparedImport& out, const ImportPlan& plan, const std::vector<Product>& existing,
                   const std::unordered_set<std::string>& takenCodes, rowCheck& check) {
  // The columns the file writes: those its columns go to, and those the import adds.
  std::unordered_set<std::string> kept;
  for (const ColumnTarget& t : plan.targets) {
    if (t.kind == ColumnTarget::Kind::Existing) kept.insert(t.key);
  }
  for (const Field& f : out.newColumns) kept.insert(f.Key);
  bool namesKept = kept.contains(std::string(NameKey));

  std::unordered_map<std::string, std::vector<size_t>> byCode, byName;
  for (size_t i = 0; i < existing.size(); ++i) {
    if (const auto* code = existing[i].Attrs.find("code")) {
      std::string c = FormatValue(*code);
      if (!c.empty()) byCode[c].push_back(i);
    }
    if (!existing[i].Name.empty()) byName[existing[i].Name].push_back(i);
  }
  auto codeOf = [](const ImportedRow& row) {
    const auto* code = row.Attrs.find("code");
    return code ? FormatValue(*code) : std::string();
  };
  // The products each row matches, and how many rows reach each product.
  std::vector<const std::vector<size_t>*> matches(out.rows.size(), nullptr);
  std::unordered_map<size_t, int> rowsPerProduct;
  for (size_t r = 0; r < out.rows.size(); ++r) {
    if (!check.go(0)) return false;
    std::string code = codeOf(out.rows[r]);
    auto& index = code.empty() ? byName : byCode;
    auto it = index.find(code.empty() ? out.rows[r].Name : code);
    if (it == index.end() || (code.empty() && out.rows[r].Name.empty())) continue;
    matches[r] = &it->second;
    for (size_t p : it->second) ++rowsPerProduct[p];
  }

  std::vector<ImportedRow> toAdd;
  std::unordered_set<std::string> codesAdded;
  for (size_t r = 0; r < out.rows.size(); ++r) {
    if (!check.go(0)) return false;
    ImportedRow& row = out.rows[r];
    if (!matches[r]) {
      if (!plan.addUnmatched) {
        ++out.unmatched;
        continue;
      }
      // A new product's code must be free in the catalogue and in the file.
      if (std::string code = codeOf(row); !code.empty() && (takenCodes.contains(code) || !codesAdded.insert(code).second)) {
        row.Attrs.erase("code");
        ++out.codeClashes;
      }
      toAdd.push_back(std::move(row));
      continue;
    }
    if (matches[r]->size() != 1 || rowsPerProduct[matches[r]->front()] != 1) {
      ++out.ambiguous;
      continue;
    }
    const Product& before = existing[matches[r]->front()];
    ImportReceipt::ProductChange change{before.ID, before.Name, before.Name, before.Attrs, before.Attrs};
    if (namesKept && !row.Name.empty()) change.NameAfter = row.Name;
    for (const auto& [key, value] : row.Attrs) {
      if (kept.contains(key) && !IsAbsent(value)) change.After.set(key, value);
    }
    if (change.NameAfter == change.NameBefore && change.After == change.Before) {
      ++out.unchanged;
      continue;
    }
    ++out.updated;
    out.updates.push_back(std::move(change));
  }
  out.rows = std::move(toAdd);
  return true;
}

}  // namespace

PreparedImport PrepareImport(const Sheet& sheet, const ImportPlan& plan, const std::vector<Field>& columns,
                             const std::unordered_set<std::string>& takenCodes, const std::vector<Product>& existing) {
  return PrepareImport(sheet, plan, columns, takenCodes, existing, Progress{}).value();
}

Result<PreparedImport> PrepareImport(const Sheet& sheet, const ImportPlan& plan, const std::vector<Field>& columns,
                                     const std::unordered_set<std::string>& takenCodes,
                                     const std::vector<Product>& existing, const Progress& progress) {
  // The rows are gone through twice: their values, then their names.
  auto rowCount = static_cast<int64_t>(sheet.rows.size());
  rowCheck check(progress, rowCount * 2);
  bool updating = plan.mode == ImportMode::Update;
  PreparedImport out;
  out.columns = columns;
  size_t width = plan.targets.size();

  // The column each file column writes to, and where its misfits go.
  std::vector<const Field*> target(width, nullptr);
  std::vector<size_t> targetIndex(width, SIZE_MAX);
  std::vector<Field> added;
  for (size_t c = 0; c < width; ++c) {
    const ColumnTarget& t = plan.targets[c];
    if (t.kind == ColumnTarget::Kind::New) {
      Field f = t.field;
      f.Key = generatedColumnKey();
      f.GroupID = columns.empty() ? 0 : columns.front().GroupID;
      added.push_back(std::move(f));
      targetIndex[c] = columns.size() + added.size() - 1;
    } else if (t.kind == ColumnTarget::Kind::Existing) {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].Key == t.key) targetIndex[c] = i;
      }
    }
  }
  // The section titles' column, when section rows are left out.
  std::string sectionKey;
  bool sectionsLeftOut = plan.leaveOut[static_cast<size_t>(RowKind::Section)];
  if (sectionsLeftOut && plan.sectionTarget.kind == ColumnTarget::Kind::New) {
    Field f = plan.sectionTarget.field;
    f.Key = generatedColumnKey();
    f.GroupID = columns.empty() ? 0 : columns.front().GroupID;
    sectionKey = f.Key;
    added.push_back(std::move(f));
  } else if (sectionsLeftOut && plan.sectionTarget.kind == ColumnTarget::Kind::Existing) {
    sectionKey = plan.sectionTarget.key;
  }
  out.columns.insert(out.columns.end(), added.begin(), added.end());
  for (size_t c = 0; c < width; ++c) {
    if (targetIndex[c] != SIZE_MAX) target[c] = &out.columns[targetIndex[c]];
  }

  // Select columns learn the values they have not seen (the catalogue's spelling wins).
  std::vector<std::unordered_map<std::string, std::string>> optionByLower(out.columns.size());
  for (size_t i = 0; i < out.columns.size(); ++i) {
    for (const std::string& o : out.columns[i].Options) optionByLower[i].emplace(text::ToLower(o), o);
  }
  std::vector<bool> optionsGrew(out.columns.size(), false);

  // Each number column's grouping character, from all of its values.
  size_t firstRow = static_cast<size_t>(plan.headerRow + 1);
  std::vector<NumberStyle> styles(width);
  for (size_t c = 0; c < width; ++c) {
    if (!target[c] || target[c]->Type != field_type::Number) continue;
    std::vector<const Cell*> values;
    for (size_t r = firstRow; r < sheet.rows.size(); ++r) {
      if (!check.go(0)) return std::unexpected(cancelledError());
      if (!plan.leftOut(r)) values.push_back(cellAt(sheet.rows[r], c));
    }
    styles[c] = inferNumberStyle(values);
  }

  auto targetCount = static_cast<size_t>(std::count_if(target.begin(), target.end(), [](const Field* f) { return f; }));
  std::unordered_set<std::string> codesInFile;
  codesInFile.reserve(sheet.rows.size() - std::min(sheet.rows.size(), firstRow));
  std::vector<int64_t> misfitsPerColumn(width, 0);
  std::vector<std::vector<std::pair<size_t, std::string>>> misfitTexts;  // per row: (file column, text)
  size_t firstData = static_cast<size_t>(plan.headerRow + 1);
  out.rows.reserve(sheet.rows.size() - std::min(sheet.rows.size(), firstData));
  misfitTexts.reserve(out.rows.capacity());
  std::string section;  // the title of the section the rows are in
  for (size_t r = firstData; r < sheet.rows.size(); ++r) {
    if (!check.go(static_cast<int64_t>(r))) return std::unexpected(cancelledError());
    const Row& row = sheet.rows[r];
    RowKind kind = r < plan.rowKinds.size() ? plan.rowKinds[r] : RowKind::Product;
    ++out.rowsOfKind[static_cast<size_t>(kind)];
    if (kind == RowKind::Section) {
      const Cell* title = loneWordCell(sheet, r, width, true);
      section = title ? std::string(text::TrimSpace(title->text)) : "";
    }
    if (plan.leftOut(r)) {
      ++out.leftOutRows[static_cast<size_t>(kind)];
      continue;
    }
    ImportedRow product;
    product.Attrs.reserve(targetCount);
    std::vector<std::pair<size_t, std::string>> rowMisfits;
    for (size_t c = 0; c < width && c < row.size(); ++c) {
      if (!target[c] || row[c].empty()) continue;
      const Field& field = *target[c];
      Converted v = convert(row[c], field, styles[c], c < plan.percentAsFraction.size() && plan.percentAsFraction[c]);
      if (!v.fits) {
        ++out.misfits;
        if (row[c].kind == Cell::Kind::Error) ++out.valuelessCells;
        std::string misfit(text::TrimSpace(CellText(row[c])));
        // A value longer than a spreadsheet cell holds is no product's: counted, not kept.
        if (misfit.size() > maxValueBytes) {
          ++out.tooLongValues;
          continue;
        }
        ++misfitsPerColumn[c];
        rowMisfits.emplace_back(c, std::move(misfit));
        continue;
      }
      if (IsAbsent(v.value)) continue;
      if (field.Key == NameKey) {
        product.Name = std::move(std::get<std::string>(v.value));
        continue;
      }
      if (field.Type == field_type::Select) {
        size_t i = targetIndex[c];
        auto& s = std::get<std::string>(v.value);
        std::string lower = text::ToLower(s);
        auto it = optionByLower[i].find(lower);
        if (it == optionByLower[i].end()) {
          it = optionByLower[i].emplace(std::move(lower), s).first;
          out.columns[i].Options.push_back(s);
          optionsGrew[i] = true;
        }
        s = it->second;
      }
      if (field.Key == "code") {
        std::string code = FormatValue(v.value);
        // Updating, a code names the product to update; clashes are told when matching.
        if (!updating && (takenCodes.contains(code) || !codesInFile.insert(code).second)) {
          ++out.codeClashes;
          continue;
        }
        v.value = std::move(code);
      }
      product.Attrs.set(field.Key, std::move(v.value));
    }
    if (product.Name.empty() && product.Attrs.empty() && rowMisfits.empty()) {
      ++out.skippedRows;
      continue;
    }
    if (!sectionKey.empty() && !section.empty() && !product.Attrs.find(sectionKey)) product.Attrs.set(sectionKey, section);
    out.rows.push_back(std::move(product));
    misfitTexts.push_back(std::move(rowMisfits));
  }

  // Values that did not fit: a text column beside each column that had any, or nothing.
  if (plan.misfits == MisfitRule::KeepAsText) {
    std::vector<std::string> keyOf(width);
    std::vector<Field> textColumns;
    for (size_t c = 0; c < width; ++c) {
      if (misfitsPerColumn[c] == 0) continue;
      Field f;
      f.Title = target[c]->Title + " (текст)";
      f.Type = std::string(field_type::Text);
      f.Key = generatedColumnKey();
      f.GroupID = target[c]->GroupID;
      keyOf[c] = f.Key;
      textColumns.push_back(std::move(f));
    }
    // Appended only now: target points into out.columns.
    added.insert(added.end(), textColumns.begin(), textColumns.end());
    out.columns.insert(out.columns.end(), textColumns.begin(), textColumns.end());
    for (size_t r = 0; r < out.rows.size(); ++r) {
      for (auto& [c, s] : misfitTexts[r]) out.rows[r].Attrs.set(keyOf[c], std::move(s));
    }
  }
  // A product whose only values did not fit, with those values left out, is no product.
  if (plan.misfits == MisfitRule::Skip) {
    auto empty = [](const ImportedRow& p) { return p.Name.empty() && p.Attrs.empty(); };
    out.skippedRows += std::count_if(out.rows.begin(), out.rows.end(), empty);
    std::erase_if(out.rows, empty);
  }

  for (size_t r = 0; r < out.rows.size(); ++r) {
    if (!check.go(rowCount + static_cast<int64_t>(r))) return std::unexpected(cancelledError());
    ApplyParsers(out.columns, out.rows[r].Name, out.rows[r].Attrs, true);
  }

  out.newColumns = std::move(added);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (optionsGrew[i]) out.changedColumns.push_back(out.columns[i]);
  }
  // New select columns were given their options whole above; their Options also grew here.
  for (Field& f : out.newColumns) {
    for (const Field& c : out.columns) {
      if (c.Key == f.Key) f.Options = c.Options;
    }
  }
  if (updating && !matchExisting(out, plan, existing, takenCodes, check)) return std::unexpected(cancelledError());
  return out;
}

Result<ImportReceipt> WriteImport(Store& store, int64_t groupID, const PreparedImport& prepared,
                                  const Progress& progress) {
  bool stopped = false;
  auto total = static_cast<int64_t>(prepared.rows.size());
  auto receipt = store.ImportAndUpdate(groupID, prepared.newColumns, prepared.changedColumns, prepared.rows,
                                       prepared.updates, [&](int64_t done) {
                                if (progress && !progress(done, total)) stopped = true;
                                return !stopped;
                              });
  if (!receipt && stopped) return std::unexpected(cancelledError());
  return receipt;
}

}  // namespace vemra::sheets
