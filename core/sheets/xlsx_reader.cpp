#include "core/sheets/xlsx_reader.h"

#include <zip.h>

#include <chrono>
#include <algorithm>
#include <optional>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <pugixml.hpp>
#include <unordered_map>

#include "core/fields/fields.h"
#include "core/sheets/messages.h"

namespace vemra::sheets {
namespace {

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;

constexpr int64_t maxColumn = 16384;  // XFD, the last column a workbook can have

class Package {
 public:
  Package(zip_t* z, const ReadLimits& limits, const Progress& progress)
      : zip_(z, zip_discard), limits_(limits), progress_(progress) {}

  bool has(const std::string& name) { return locate(name) >= 0; }

  // The unpacked part, or "" with found=false when the package has no such part.
  Result<std::string> read(const std::string& name, bool& found) {
    found = false;
    zip_int64_t index = locate(name);
    if (index < 0) return std::string();
    found = true;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) return fail(damagedText());
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return fail(encryptedText());
    if (st.valid & ZIP_STAT_SIZE) {
      auto size = static_cast<int64_t>(st.size);
      auto packed = static_cast<int64_t>(st.comp_size);
      if (size > limits_.maxPartBytes) return fail(packedTooBigText());
      if ((st.valid & ZIP_STAT_COMP_SIZE) && size > limits_.minRatioCheckBytes &&
          size > std::max<int64_t>(packed, 1) * limits_.maxPackRatio) {
        return fail(packedTooBigText());
      }
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!file) {
      int code = zip_error_code_zip(zip_get_error(zip_.get()));
      if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
        return fail(encryptedText());
      }
      return fail(damagedText());
    }
    // The declared size is not trusted: the bytes are counted as they come.
    std::string out;
    char buf[1 << 16];
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) return fail(damagedText());
      if (n == 0) break;
      if (static_cast<int64_t>(out.size()) + n > limits_.maxPartBytes) return fail(packedTooBigText());
      out.append(buf, static_cast<size_t>(n));
      // Unpacking a large part takes seconds: a stop is answered between pieces.
      if (progress_ && (out.size() & ((1u << 20) - 1)) < sizeof buf &&
          !progress_(static_cast<int64_t>(out.size()), std::max<int64_t>(static_cast<int64_t>(st.size), static_cast<int64_t>(out.size())))) {
        return std::unexpected(cancelledError());
      }
    }
    return out;
  }

 private:
  zip_int64_t locate(const std::string& name) {
    std::string path = name;
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    return zip_name_locate(zip_.get(), path.c_str(), ZIP_FL_NOCASE);
  }

  ZipPtr zip_;
  const ReadLimits& limits_;
  const Progress& progress_;
};

Result<pugi::xml_document> parseXml(std::string& text) {
  pugi::xml_document doc;
  auto res = doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) return fail(damagedText());
  return doc;
}

// A name without its namespace prefix ("x:row" → "row"): some writers prefix every element.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (localName(c) == name) return c;
  }
  return {};
}

template <class F>
void eachChild(const pugi::xml_node& n, std::string_view name, F&& f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (localName(c) == name) f(c);
  }
}

pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = a.name();
    size_t colon = an.find(':');
    if (an == name || (colon != std::string_view::npos && an.substr(colon + 1) == name)) return a;
  }
  return {};
}

// The text of a string item: plain <t>, or the runs of rich text (phonetic hints left out).
std::string stringItemText(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    std::string_view name = localName(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      if (auto t = child(c, "t")) out += t.text().get();
    }
  }
  return out;
}

// The directory of a part, with its slash ("xl/workbook.xml" → "xl/").
std::string dirOf(const std::string& part) {
  size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// A relationship's target resolved against the part that refers to it.
std::string resolve(const std::string& base, std::string target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::string path = dirOf(base);
  while (target.rfind("../", 0) == 0) {
    target.erase(0, 3);
    if (!path.empty()) path.pop_back();
    path = dirOf(path);
  }
  return path + target;
}

std::string relsOf(const std::string& part) {
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

// Relationship id → resolved target, of one part.
Result<std::unordered_map<std::string, std::string>> relationships(Package& pkg, const std::string& part) {
  std::unordered_map<std::string, std::string> out;
  bool found = false;
  auto text = pkg.read(relsOf(part), found);
  if (!text) return std::unexpected(text.error());
  if (!found) return out;
  auto doc = parseXml(*text);
  if (!doc) return std::unexpected(doc.error());
  eachChild(child(*doc, "Relationships"), "Relationship", [&](const pugi::xml_node& r) {
    out[attr(r, "Id").value()] = resolve(part, attr(r, "Target").value());
  });
  return out;
}

bool isBuiltinDateFormat(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58); }

// How a cell's number format shows its number, as far as the value read from it depends on it.
struct NumberShow {
  enum class Kind : uint8_t { Plain, Date, Time, Percent, ZeroPadded, Currency };
  Kind kind = Kind::Plain;
  uint8_t digits = 0;    // ZeroPadded: the width the zeros fill
  bool seconds = false;  // Time: shown with seconds
};

// The letters of a format code outside quoted text, brackets ([Red], [$-419], [h]) and escaped
// characters, in lower case: what decides how the number is shown.
std::string formatLetters(std::string_view code) {
  std::string out;
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '[') {
      // Elapsed hours and minutes ([h]:mm) are time letters too.
      size_t close = code.find(']', i);
      std::string_view inside = code.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
      if (!inside.empty() && std::strchr("hHmMsS", inside[0]) && inside.find_first_not_of(inside[0]) == std::string_view::npos) {
        out += static_cast<char>(inside[0] | 0x20);
      }
      ++bracket;
    } else if (c == ']') bracket = std::max(0, bracket - 1);
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (bracket == 0) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  }
  return out;
}

NumberShow showOfCode(std::string_view code) {
  // The first section decides: the one for positive numbers.
  code = code.substr(0, code.find(';'));
  std::string letters = formatLetters(code);
  bool date = letters.find_first_of("dy") != std::string::npos;
  bool time = letters.find_first_of("hs") != std::string::npos;
  if (date || (!time && letters.find('m') != std::string::npos && letters.find_first_of("0#") == std::string::npos)) {
    return {NumberShow::Kind::Date};
  }
  if (time) return {NumberShow::Kind::Time, 0, letters.find('s') != std::string::npos};
  if (letters.find('%') != std::string::npos) return {NumberShow::Kind::Percent};
  // A currency: its sign or word, quoted or as a locale tag ([$₽-419], [$$-409]).
  for (std::string_view sign : {"₽", "$", "€", "руб", "р.", "\"р\"", "RUB", "USD", "EUR"}) {
    if (code.find(sign) != std::string_view::npos) return {NumberShow::Kind::Currency};
  }
  // 000000: a code whose leading zeros belong to it.
  if (code.size() >= 2 && code.size() <= 30 && code.find_first_not_of('0') == std::string_view::npos) {
    return {NumberShow::Kind::ZeroPadded, static_cast<uint8_t>(code.size())};
  }
  return {};
}

NumberShow showOfBuiltin(int id) {
  if (id == 9 || id == 10) return {NumberShow::Kind::Percent};
  if ((id >= 5 && id <= 8) || id == 42 || id == 44) return {NumberShow::Kind::Currency};
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return {NumberShow::Kind::Time, 0, id == 19 || id == 21 || id >= 46};
  if (isBuiltinDateFormat(id)) return {NumberShow::Kind::Date};
  return {};
}

struct Styles {
  std::vector<NumberShow> shows;  // by cell style index
  NumberShow show(size_t s) const { return s < shows.size() ? shows[s] : NumberShow{}; }
};

Result<Styles> readStyles(Package& pkg, const std::string& part) {
  Styles styles;
  if (part.empty()) return styles;
  bool found = false;
  auto text = pkg.read(part, found);
  if (!text) return std::unexpected(text.error());
  if (!found) return styles;
  auto doc = parseXml(*text);
  if (!doc) return std::unexpected(doc.error());
  pugi::xml_node root = child(*doc, "styleSheet");
  std::unordered_map<int, NumberShow> custom;
  eachChild(child(root, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
    custom[attr(f, "numFmtId").as_int()] = showOfCode(attr(f, "formatCode").value());
  });
  eachChild(child(root, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    int id = attr(xf, "numFmtId").as_int();
    auto it = custom.find(id);
    styles.shows.push_back(it != custom.end() ? it->second : showOfBuiltin(id));
  });
  return styles;
}

// The time of day of a serial as ЧЧ:ММ or ЧЧ:ММ:СС.
std::string timeText(double serial, bool seconds) {
  double day = serial - std::floor(serial);
  auto total = static_cast<int64_t>(std::llround(day * 24 * 3600)) % (24 * 3600);
  char buf[16];
  if (seconds) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(total / 3600), static_cast<int>(total / 60 % 60),
                  static_cast<int>(total % 60));
  } else {
    total = (total + 30) / 60 % (24 * 60);
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
  }
  return buf;
}

// A number as its format shows it: a percent as the percent seen (15 for 15 %), a code in
// 000000 with its zeros, a time of day as a time.
Cell shownNumber(double number, const NumberShow& show, bool date1904) {
  switch (show.kind) {
    case NumberShow::Kind::Date: return Cell::ofDate(SerialDateText(number, date1904));
    case NumberShow::Kind::Time: return Cell::ofText(timeText(number, show.seconds));
    case NumberShow::Kind::Percent: {
      // Rounded so that 0.15 shows 15, not 15.000000000000002.
      double percent = number * 100;
      double scaled = std::round(percent * 1e9) / 1e9;
      return Cell::ofPercent(std::isfinite(scaled) ? scaled : percent);
    }
    case NumberShow::Kind::ZeroPadded:
      if (number >= 0 && number < 1e15 && number == std::floor(number)) {
        std::string digits = std::to_string(static_cast<int64_t>(number));
        if (digits.size() < show.digits) digits.insert(0, show.digits - digits.size(), '0');
        return Cell::ofText(std::move(digits));
      }
      return Cell::ofNumber(number);
    case NumberShow::Kind::Currency: return Cell::ofCurrency(number);
    case NumberShow::Kind::Plain: break;
  }
  return Cell::ofNumber(number);
}

Result<std::vector<std::string>> readSharedStrings(Package& pkg, const std::string& part, int64_t maxCells) {
  std::vector<std::string> out;
  if (part.empty()) return out;
  bool found = false;
  auto text = pkg.read(part, found);
  if (!text) return std::unexpected(text.error());
  if (!found) return out;
  auto doc = parseXml(*text);
  if (!doc) return std::unexpected(doc.error());
  pugi::xml_node sst = child(*doc, "sst");
  for (pugi::xml_node si = sst.first_child(); si; si = si.next_sibling()) {
    if (localName(si) != "si") continue;
    if (static_cast<int64_t>(out.size()) >= maxCells) return fail(tooManyCellsText(maxCells));
    out.push_back(stringItemText(si));
  }
  return out;
}

// "BC12" → column 54 (0-based) and row 12; false when it is not a cell reference.
bool parseRef(std::string_view ref, int64_t& col, int64_t& row) {
  size_t i = 0;
  col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + ((ref[i] | 0x20) - 'a' + 1);
    if (col > maxColumn) return false;
    ++i;
  }
  if (i == 0) return false;
  col -= 1;
  row = 0;
  size_t digits = 0;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    row = row * 10 + (ref[i] - '0');
    if (row > 100'000'000) return false;
    ++i, ++digits;
  }
  return digits > 0 && i == ref.size();
}

// "2024-03-15T10:00:00" (a cell of type d) as ДД.ММ.ГГГГ.
std::string isoDateText(std::string_view iso) {
  if (iso.size() >= 10 && iso[4] == '-' && iso[7] == '-') {
    return std::string(iso.substr(8, 2)) + "." + std::string(iso.substr(5, 2)) + "." + std::string(iso.substr(0, 4));
  }
  return std::string(iso);
}

struct SheetRef {
  std::string name;
  std::string part;
  bool hidden = false;
};

struct BookContext {
  const std::vector<std::string>& strings;
  const Styles& styles;
  bool date1904;
  const ReadLimits& limits;
  int64_t& cells;
};

// Whether a formula adds up a range: a totals row holds one.
bool isSumFormula(std::string_view formula) {
  std::string upper;
  for (char ch : formula.substr(0, 64)) upper += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  if (upper.starts_with("_XLFN.")) upper.erase(0, 6);
  if (upper.starts_with("=")) upper.erase(0, 1);
  return upper.starts_with("SUM(") || upper.starts_with("SUBTOTAL(") || upper.starts_with("СУММ(") ||
         upper.starts_with("ПРОМЕЖУТОЧНЫЕ.ИТОГИ(");
}

Cell readCell(const pugi::xml_node& c, const BookContext& book) {
  std::string_view type = attr(c, "t").value();
  pugi::xml_node v = child(c, "v");
  if (type == "inlineStr") {
    pugi::xml_node is = child(c, "is");
    std::string s = stringItemText(is);
    return s.empty() ? Cell{} : Cell::ofText(std::move(s));
  }
  std::string_view value = v.text().get();
  if (!v || (value.empty() && type != "s" && type != "str")) {
    // A formula saved without its result (some writers never compute them): no value to read.
    pugi::xml_node f = child(c, "f");
    std::string_view formula = f.text().get();
    if (f && !formula.empty()) return Cell::ofError("=" + std::string(formula));
    return {};
  }
  if (type == "s") {
    // An index that is no index of the table of strings is a broken cell, never some other string.
    size_t index = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
    if (ec != std::errc{} || end != value.data() + value.size() || index >= book.strings.size()) {
      return Cell::ofError("#ССЫЛКА!");
    }
    if (book.strings[index].empty()) return {};
    return Cell::ofText(book.strings[index]);
  }
  if (type == "str" || type == "e") return value.empty() ? Cell{} : Cell::ofText(std::string(value));
  if (type == "b") return Cell::ofBool(value == "1" || value == "true");
  if (type == "d") return Cell::ofDate(isoDateText(value));
  auto [number, ok] = parseNum(value);
  if (!ok) return value.empty() ? Cell{} : Cell::ofText(std::string(value));
  return shownNumber(number, book.styles.show(attr(c, "s").as_uint()), book.date1904);
}

// Where a sheet part's rows are: from the end of the sheetData start tag ("<sheetData>", or with a
// prefix) to the start of its end tag. Nothing when the part has none, or an empty one.
std::optional<std::pair<size_t, size_t>> rowsSpan(std::string_view xml) {
  constexpr std::string_view name = "sheetData";
  size_t at = xml.find(name);
  while (at != std::string_view::npos && !(at > 0 && (xml[at - 1] == '<' || xml[at - 1] == ':'))) at = xml.find(name, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  size_t gt = xml.find('>', at);
  if (gt == std::string_view::npos || xml[gt - 1] == '/') return std::nullopt;
  size_t close = xml.rfind(std::string(name) + ">");
  if (close == std::string_view::npos || close <= gt) return std::nullopt;
  size_t lt = xml.rfind("</", close);
  if (lt == std::string_view::npos || lt <= gt) return std::nullopt;
  return std::pair{gt + 1, lt};
}

// The end of the first row element that closes at or after `from` (just past its "</row>" or
// "</x:row>"), or `end` when none does before it.
size_t afterRowEnd(std::string_view xml, size_t from, size_t end) {
  for (size_t at = xml.find("row>", from); at != std::string_view::npos && at < end; at = xml.find("row>", at + 1)) {
    size_t lt = xml.rfind('<', at);
    if (lt != std::string_view::npos && lt + 1 < at && xml[lt + 1] == '/') return at + 4;
  }
  return end;
}

// The rows are parsed piece by piece: a stop is answered between pieces, and only one piece's
// tree is in memory at a time.
constexpr size_t rowPieceBytes = 4 << 20;

Result<Sheet> readSheet(Package& pkg, const SheetRef& ref, const BookContext& book, const Progress& progress) {
  Sheet sheet;
  sheet.name = ref.name;
  sheet.hidden = ref.hidden;
  bool found = false;
  // Between the long steps of a large part (unpacking, parsing, reading its rows) a stop is answered
  // too; the total 0 moves no progress bar.
  auto goOn = [&] { return !progress || progress(0, 0); };
  auto text = pkg.read(ref.part, found);
  if (!text) return std::unexpected(text.error());
  if (!found) return fail(damagedText());
  if (!goOn()) return std::unexpected(cancelledError());
  // The part without its rows: the columns, the merged ranges.
  auto span = rowsSpan(*text);
  std::string frame = span ? text->substr(0, span->first) + text->substr(span->second) : *text;
  auto doc = parseXml(frame);
  if (!doc) return std::unexpected(doc.error());
  if (!goOn()) return std::unexpected(cancelledError());
  pugi::xml_node worksheet = child(*doc, "worksheet");

  // Hidden columns, by index.
  eachChild(child(worksheet, "cols"), "col", [&](const pugi::xml_node& col) {
    if (!attr(col, "hidden").as_bool()) return;
    int64_t first = attr(col, "min").as_llong(0), last = attr(col, "max").as_llong(0);
    if (first < 1 || last < first) return;
    last = std::min(last, maxColumn);
    if (static_cast<int64_t>(sheet.hiddenColumns.size()) < last) sheet.hiddenColumns.resize(static_cast<size_t>(last));
    for (int64_t c = first; c <= last; ++c) sheet.hiddenColumns[static_cast<size_t>(c - 1)] = true;
  });

  // The row numbers of the kept rows, for merged ranges.
  std::vector<int64_t> rowNumbers;
  int64_t rowNumber = 0;
  size_t from = span ? span->first : 0, end = span ? span->second : 0;
  auto rowsBytes = static_cast<int64_t>(end - from);
  for (size_t pieceStart = from; pieceStart < end;) {
    size_t pieceEnd = end - pieceStart > rowPieceBytes ? afterRowEnd(*text, pieceStart + rowPieceBytes, end) : end;
    pugi::xml_document piece;
    if (!piece.load_buffer_inplace(text->data() + pieceStart, pieceEnd - pieceStart, pugi::parse_default | pugi::parse_fragment,
                                   pugi::encoding_utf8)) {
      return fail(damagedText());
    }
    pieceStart = pieceEnd;
    if (progress && !progress(static_cast<int64_t>(pieceEnd - from), rowsBytes)) return std::unexpected(cancelledError());
    for (pugi::xml_node r = piece.first_child(); r; r = r.next_sibling()) {
      if (localName(r) != "row") continue;
      rowNumber = attr(r, "r") ? attr(r, "r").as_llong(rowNumber + 1) : rowNumber + 1;
      Row row;
      uint8_t marks = attr(r, "hidden").as_bool() ? Sheet::HiddenRow : 0;
      int64_t col = -1;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (localName(c) != "c") continue;
        int64_t refCol = 0, refRow = 0;
        col = parseRef(attr(c, "r").value(), refCol, refRow) ? refCol : col + 1;
        if (col >= maxColumn) break;
        if (pugi::xml_node f = child(c, "f"); f && isSumFormula(f.text().get())) marks |= Sheet::SumRow;
        Cell cell = readCell(c, book);
        if (cell.empty()) continue;
        if (static_cast<int64_t>(row.size()) <= col) row.resize(static_cast<size_t>(col + 1));
        row[static_cast<size_t>(col)] = std::move(cell);
        if (++book.cells > book.limits.maxCells) return fail(tooManyCellsText(book.limits.maxCells));
      }
      if (row.empty()) continue;
      sheet.rows.push_back(std::move(row));
      rowNumbers.push_back(rowNumber);
      if (marks) {
        sheet.rowMarks.resize(sheet.rows.size());
        sheet.rowMarks.back() = marks;
      }
      if (static_cast<int64_t>(sheet.rows.size()) > book.limits.maxRows) return fail(tooManyRowsText(book.limits.maxRows));
    }
  }

  // Merged ranges: the value stays in the range's first column, and goes down into the kept rows
  // the range spans (a brand merged over its products' rows). Across the row it is not copied: a
  // section title merged over the whole width is one cell, as the user reads it. Every row visited
  // counts against the cell bound, so a few huge ranges cannot make the work endless.
  Status merged;
  eachChild(child(worksheet, "mergeCells"), "mergeCell", [&](const pugi::xml_node& m) {
    if (!merged) return;
    std::string_view ref = attr(m, "ref").value();
    size_t colon = ref.find(':');
    int64_t c1, r1, c2, r2;
    if (colon == std::string_view::npos || !parseRef(ref.substr(0, colon), c1, r1) ||
        !parseRef(ref.substr(colon + 1), c2, r2) || c2 < c1 || r2 < r1) {
      return;
    }
    if (++book.cells > book.limits.maxCells) {
      merged = fail(tooManyCellsText(book.limits.maxCells));
      return;
    }
    auto first = std::lower_bound(rowNumbers.begin(), rowNumbers.end(), r1);
    if (first == rowNumbers.end() || *first != r1) return;
    const Row& top = sheet.rows[static_cast<size_t>(first - rowNumbers.begin())];
    if (static_cast<size_t>(c1) >= top.size() || top[static_cast<size_t>(c1)].empty()) return;
    Cell value = top[static_cast<size_t>(c1)];
    for (auto it = first + 1; it != rowNumbers.end() && *it <= r2; ++it) {
      if (++book.cells > book.limits.maxCells) {
        merged = fail(tooManyCellsText(book.limits.maxCells));
        return;
      }
      Row& row = sheet.rows[static_cast<size_t>(it - rowNumbers.begin())];
      if (static_cast<int64_t>(row.size()) <= c1) row.resize(static_cast<size_t>(c1 + 1));
      if (row[static_cast<size_t>(c1)].empty()) row[static_cast<size_t>(c1)] = value;
    }
  });
  if (!merged) return std::unexpected(merged.error());
  return sheet;
}

}  // namespace

std::string SerialDateText(double serial, bool date1904) {
  using namespace std::chrono;
  double days = std::floor(serial);
  // The 1900 system counts a 29 February 1900 that never was: serials before it are a day off.
  sys_days epoch = date1904 ? sys_days(year{1904} / 1 / 1) : sys_days(year{1899} / 12 / (serial < 61 ? 31 : 30));
  year_month_day ymd{epoch + ::std::chrono::days(static_cast<int64_t>(days))};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
  std::string out = buf;
  auto minutes = static_cast<int64_t>(std::llround((serial - days) * 24 * 60));
  if (minutes > 0 && minutes < 24 * 60) {
    std::snprintf(buf, sizeof buf, " %02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    out += buf;
  }
  return out;
}

Result<Workbook> ReadXlsx(std::string_view bytes, const ReadLimits& limits, const Progress& progress) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return fail(damagedText());
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!z) {
    zip_source_free(source);
    return fail(damagedText());
  }
  Package pkg(z, limits, progress);

  // The workbook part, named by the package's relationships.
  std::string bookPart = "xl/workbook.xml";
  {
    bool found = false;
    std::string text;
    if (auto t = pkg.read("_rels/.rels", found); t && found) text = std::move(*t);
    if (found) {
      if (auto doc = parseXml(text)) {
        eachChild(child(*doc, "Relationships"), "Relationship", [&](const pugi::xml_node& r) {
          if (std::string_view(attr(r, "Type").value()).ends_with("/officeDocument")) {
            bookPart = resolve("", attr(r, "Target").value());
          }
        });
      }
    }
  }
  bool found = false;
  auto bookText = pkg.read(bookPart, found);
  if (!bookText) return std::unexpected(bookText.error());
  if (!found) return fail(pkg.has("mimetype") ? odsText() : notATableText());
  auto book = parseXml(*bookText);
  if (!book) return std::unexpected(book.error());
  auto rels = relationships(pkg, bookPart);
  if (!rels) return std::unexpected(rels.error());

  pugi::xml_node wb = child(*book, "workbook");
  bool date1904 = attr(child(wb, "workbookPr"), "date1904").as_bool();
  std::string stylesPart, stringsPart;
  {
    bool relsFound = false;
    auto relText = pkg.read(relsOf(bookPart), relsFound);
    if (!relText) return std::unexpected(relText.error());
    if (relsFound) {
      auto doc = parseXml(*relText);
      if (!doc) return std::unexpected(doc.error());
      eachChild(child(*doc, "Relationships"), "Relationship", [&](const pugi::xml_node& r) {
        std::string_view type = attr(r, "Type").value();
        if (type.ends_with("/styles")) stylesPart = resolve(bookPart, attr(r, "Target").value());
        if (type.ends_with("/sharedStrings")) stringsPart = resolve(bookPart, attr(r, "Target").value());
      });
    }
  }
  auto styles = readStyles(pkg, stylesPart);
  if (!styles) return std::unexpected(styles.error());
  auto strings = readSharedStrings(pkg, stringsPart, limits.maxCells);
  if (!strings) return std::unexpected(strings.error());

  std::vector<SheetRef> refs;
  eachChild(child(wb, "sheets"), "sheet", [&](const pugi::xml_node& s) {
    auto it = rels->find(attr(s, "id").value());
    std::string_view state = attr(s, "state").value();
    if (it != rels->end()) refs.push_back({attr(s, "name").value(), it->second, !state.empty() && state != "visible"});
  });
  if (refs.empty()) return fail(notATableText());

  Workbook out;
  int64_t cells = 0;
  BookContext context{*strings, *styles, date1904, limits, cells};
  for (const SheetRef& ref : refs) {
    auto sheet = readSheet(pkg, ref, context, progress);
    if (!sheet) return std::unexpected(sheet.error());
    out.sheets.push_back(std::move(*sheet));
  }
  return out;
}

}  // namespace vemra::sheets
