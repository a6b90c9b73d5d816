#include "core/sheets/csv_reader.h"

#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <cctype>

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "core/sheets/messages.h"

namespace vemra::sheets {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// How often a pass over the whole file asks whether to go on (as often as the rows are read).
constexpr size_t checkEveryBytes = 64 * 1024;

// Whether the bytes are well-formed UTF-8 (an incomplete last sequence of a cut sample passes);
// nothing when a stop was asked for (progress is asked every 64 KB).
std::optional<bool> isUtf8(std::string_view s, const Progress& progress = {}) {
  size_t i = 0;
  size_t nextCheck = checkEveryBytes;
  while (i < s.size()) {
    if (i >= nextCheck) {
      if (progress && !progress(static_cast<int64_t>(i), static_cast<int64_t>(s.size()))) return std::nullopt;
      nextCheck = i + checkEveryBytes;
    }
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || (len == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return true;
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// What the detectors read: this many pieces spread evenly over the file, so that a long ASCII head
// (codes and prices first, names only further down) does not hide the charset.
constexpr size_t samplePieces = 16;
constexpr size_t samplePieceBytes = 16 * 1024;

// Pieces of the file spread over all of it, each starting after a line break (a piece never begins
// in the middle of a character of a single-byte charset's line; for UTF-16 the pieces are not used).
std::string spreadSample(std::string_view bytes) {
  if (bytes.size() <= samplePieces * samplePieceBytes) return std::string(bytes);
  std::string sample;
  sample.reserve(samplePieces * samplePieceBytes);
  size_t stride = bytes.size() / samplePieces;
  for (size_t k = 0; k < samplePieces; ++k) {
    size_t from = k * stride;
    if (k > 0) {
      size_t nl = bytes.find('\n', from);
      if (nl == std::string_view::npos || nl >= (k + 1) * stride) continue;
      from = nl + 1;
    }
    sample.append(bytes.substr(from, samplePieceBytes));
    sample += '\n';
  }
  return sample;
}

// The ICU names of the charsets accepted from a detector, keyed by how uchardet spells them.
struct knownCharset {
  std::string_view detected;
  std::string_view icu;
};
constexpr std::array<knownCharset, 9> detectedCharsets = {{
    {"UTF-8", "UTF-8"},
    {"ASCII", "UTF-8"},
    {"WINDOWS-1251", "windows-1251"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-R"},
    {"IBM866", "IBM866"},
    {"CP866", "IBM866"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"},
}};

std::string_view acceptedName(std::string_view detected) {
  for (const auto& known : detectedCharsets) {
    if (detected.size() == known.detected.size() &&
        std::equal(detected.begin(), detected.end(), known.detected.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
      return known.icu;
    }
  }
  return {};
}

// Mozilla's detector, which knows the single-byte Cyrillic charsets by their letter statistics.
std::string_view detectByUchardet(std::string_view sample) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> det(uchardet_new(), uchardet_delete);
  if (!det) return {};
  if (uchardet_handle_data(det.get(), sample.data(), sample.size()) != 0) return {};
  uchardet_data_end(det.get());
  const char* name = uchardet_get_charset(det.get());
  return name ? acceptedName(name) : std::string_view{};
}

// ICU's detector, asked only when uchardet names nothing Russian tables come in. Its UTF-16
// guesses are ignored: UTF-16 without a byte-order mark is told by its zero bytes.
std::string_view detectByIcu(std::string_view sample) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&err), ucsdet_close);
  if (U_FAILURE(err)) return {};
  ucsdet_setText(det.get(), sample.data(), static_cast<int32_t>(sample.size()), &err);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(det.get(), &found, &err);
  if (U_FAILURE(err)) return {};
  static constexpr std::array<std::string_view, 4> accepted = {"windows-1251", "KOI8-R", "IBM866", "ISO-8859-5"};
  for (int32_t i = 0; i < found; ++i) {
    const char* name = ucsdet_getName(matches[i], &err);
    if (U_FAILURE(err) || !name) break;
    for (std::string_view ok : accepted) {
      if (ok == name) return ok;
    }
  }
  return {};
}

}  // namespace

const std::vector<CharsetChoice>& TextCharsets() {
  static const std::vector<CharsetChoice> choices = {
      {"UTF-8", "UTF-8"},
      {"windows-1251", "Windows-1251"},
      {"KOI8-R", "KOI8-R"},
      {"IBM866", "DOS (CP866)"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"x-mac-cyrillic", "Mac (кириллица)"},
      {"UTF-16LE", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},
  };
  return choices;
}

std::string_view Utf16ByZeros(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 64 * 1024);
  size_t pairs = head.size() / 2, evenZeros = 0, oddZeros = 0;
  for (size_t i = 0; i + 1 < head.size(); i += 2) {
    evenZeros += head[i] == '\0';
    oddZeros += head[i + 1] == '\0';
  }
  // Separators, digits and line breaks are in every line of a table: a third of the characters
  // at least, with their zero byte always on the same side.
  if (pairs < 2) return {};
  if (oddZeros * 3 >= pairs && evenZeros * 20 < oddZeros) return "UTF-16LE";
  if (evenZeros * 3 >= pairs && oddZeros * 20 < evenZeros) return "UTF-16BE";
  return {};
}

namespace {

// DetectCharset, asking progress whether to go on between its steps and all through the UTF-8
// check; "" when a stop was asked for.
std::string detectCharset(std::string_view bytes, const Progress& progress) {
  if (startsWith(bytes, "\xEF\xBB\xBF")) return "UTF-8";
  if (startsWith(bytes, "\xFF\xFE")) return "UTF-16LE";
  if (startsWith(bytes, "\xFE\xFF")) return "UTF-16BE";
  if (std::string_view wide = Utf16ByZeros(bytes); !wide.empty()) return std::string(wide);
  auto utf8 = isUtf8(bytes, progress);
  if (!utf8) return {};
  if (*utf8) return "UTF-8";
  auto goOn = [&] { return !progress || progress(0, static_cast<int64_t>(bytes.size())); };
  if (!goOn()) return {};
  std::string sample = spreadSample(bytes);
  if (std::string_view found = detectByUchardet(sample); !found.empty() && found != "UTF-8") return std::string(found);
  if (!goOn()) return {};
  if (std::string_view found = detectByIcu(sample); !found.empty()) return std::string(found);
  return "windows-1251";
}

}  // namespace

std::string DetectCharset(std::string_view bytes) { return detectCharset(bytes, {}); }

Result<std::string> DecodeText(std::string_view bytes, std::string& charset, const Progress& progress) {
  // Detected as UTF-8 without a byte-order mark, the bytes were checked whole already.
  bool checked = false;
  if (charset.empty()) {
    charset = detectCharset(bytes, progress);
    if (charset.empty()) return std::unexpected(cancelledError());
    checked = charset == "UTF-8" && !startsWith(bytes, "\xEF\xBB\xBF");
  }
  if (charset == "UTF-8") {
    if (startsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
    auto valid = checked ? std::optional<bool>(true) : isUtf8(bytes, progress);
    if (!valid) return std::unexpected(cancelledError());
    if (!*valid) return fail("в тексте есть символы не в кодировке UTF-8: выберите другую кодировку");
    return std::string(bytes);
  }
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(charset.c_str(), &err), ucnv_close);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &err), ucnv_close);
  if (U_FAILURE(err)) return fail("кодировка " + charset + " не поддерживается");
  std::string out;
  // A single byte ("№", "—" in windows-1251) or a UTF-16 unit takes at most 3 UTF-8 bytes.
  out.resize(bytes.size() * 3 + 16);
  char* target = out.data();
  const char* source = bytes.data();
  // Piece by piece, so that a stop is answered while a large file is converted; the pivot keeps
  // what one piece leaves for the next.
  constexpr size_t piece = 1 << 20;
  std::array<UChar, 1024> pivot;
  UChar* pivotSource = pivot.data();
  UChar* pivotTarget = pivot.data();
  for (bool first = true;; first = false) {
    size_t left = static_cast<size_t>(bytes.data() + bytes.size() - source);
    bool last = left <= piece;
    ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, source + std::min(left, piece),
                   pivot.data(), &pivotSource, &pivotTarget, pivot.data() + pivot.size(), first, last, &err);
    if (U_FAILURE(err)) return fail("не удалось прочитать текст в кодировке " + charset);
    if (last) break;
    if (progress && !progress(static_cast<int64_t>(source - bytes.data()), static_cast<int64_t>(bytes.size()))) {
      return std::unexpected(cancelledError());
    }
  }
  out.resize(static_cast<size_t>(target - out.data()));
  if (startsWith(out, "\xEF\xBB\xBF")) out.erase(0, 3);
  out.shrink_to_fit();
  return out;
}

char DetectSeparator(std::string_view text, bool preferTab) {
  static constexpr std::array<char, 3> candidates = {';', ',', '\t'};
  // Per candidate, how many sample lines have each count of it.
  std::array<std::map<int, int>, 3> histograms;
  std::array<int, 3> counts{};
  bool quoted = false;
  int lines = 0;
  for (size_t i = 0; i < text.size() && lines < 50; ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '\n' || c == '\r')) {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      for (size_t k = 0; k < 3; ++k) histograms[k][counts[k]]++;
      counts = {};
      ++lines;
    } else if (!quoted) {
      for (size_t k = 0; k < 3; ++k) counts[k] += c == candidates[k];
    }
  }
  if (counts != std::array<int, 3>{}) {
    for (size_t k = 0; k < 3; ++k) histograms[k][counts[k]]++;
  }
  // The best candidate: most lines sharing one non-zero count, then the larger count.
  char best = ';';
  std::pair<int, int> bestScore{0, 0};
  for (size_t k = 0; k < 3; ++k) {
    for (auto [count, lineCount] : histograms[k]) {
      if (count == 0) continue;
      std::pair<int, int> score{lineCount, count};
      bool tabTie = preferTab && candidates[k] == '\t' && score.first == bestScore.first;
      if (score > bestScore || tabTie) {
        bestScore = score;
        best = candidates[k];
      }
    }
  }
  return best;
}

Result<Sheet> ParseCsv(std::string_view text, char separator, const ReadLimits& limits, const Progress& progress) {
  Sheet sheet;
  Row row;
  std::string field;
  bool fieldQuoted = false;  // the field began with a quote: its separators and breaks are text
  bool inQuotes = false;
  int64_t cells = 0;
  int64_t line = 1, quoteLine = 0;  // the line a quoted field began on, for a quote left open
  size_t rowStart = 0;              // where the row being read began
  size_t nextReport = 0;
  constexpr size_t reportEvery = 64 * 1024;

  auto endField = [&]() -> Status {
    if (field.empty() && !fieldQuoted) {
      row.emplace_back();
    } else {
      // The apostrophe that keeps a text from being run as a formula (as the exporter writes it,
      // and spreadsheets read it) is not part of the text.
      if (field.size() > 1 && field[0] == '\'' && std::string_view("=+-@\t\r").find(field[1]) != std::string_view::npos) {
        field.erase(0, 1);
      }
      if (static_cast<int64_t>(field.size()) > limits.maxCellBytes) {
        return fail(cellTooLongText(fieldQuoted ? quoteLine : line, limits.maxCellBytes));
      }
      row.push_back(Cell::ofText(std::move(field)));
      if (++cells > limits.maxCells) return fail(tooManyCellsText(limits.maxCells));
    }
    if (static_cast<int64_t>(row.size()) > limits.maxRowCells) return fail(rowTooWideText(line, limits.maxRowCells));
    field.clear();
    fieldQuoted = false;
    return {};
  };
  auto endRow = [&]() -> Status {
    if (auto st = endField(); !st) return st;
    while (!row.empty() && row.back().empty()) row.pop_back();
    if (!row.empty()) {
      sheet.rows.push_back(std::move(row));
      if (static_cast<int64_t>(sheet.rows.size()) > limits.maxRows) return fail(tooManyRowsText(limits.maxRows));
      if (cells > limits.maxCells) return fail(tooManyCellsText(limits.maxCells));
    }
    row.clear();
    return {};
  };

  for (size_t i = 0; i < text.size(); ++i) {
    // Now and then, whatever the lines: the progress (a stop is answered here), and the bounds of
    // the cell and the row being read, so a file of one endless line or cell ends early.
    if (i >= nextReport) {
      if (progress && !progress(static_cast<int64_t>(i), static_cast<int64_t>(text.size()))) {
        return std::unexpected(cancelledError());
      }
      if (static_cast<int64_t>(field.size()) > limits.maxCellBytes) {
        return fail(cellTooLongText(fieldQuoted ? quoteLine : line, limits.maxCellBytes));
      }
      if (static_cast<int64_t>(i - rowStart) > limits.maxLineBytes) return fail(lineTooLongText(line, limits.maxLineBytes));
      nextReport = i + reportEvery;
    }
    char c = text[i];
    if (inQuotes) {
      if (c == '\n') ++line;
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          inQuotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"' && field.empty() && !fieldQuoted) {
      inQuotes = fieldQuoted = true;
      quoteLine = line;
    } else if (c == separator) {
      if (auto st = endField(); !st) return std::unexpected(st.error());
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (auto st = endRow(); !st) return std::unexpected(st.error());
      ++line;
      rowStart = i + 1;
    } else {
      field += c;  // a quote inside an unquoted field is text, as spreadsheets read it
    }
  }
  // A file cut inside a quoted field would otherwise end in one cell holding every line after it.
  if (inQuotes) {
    return fail("кавычка в строке " + groupedDigits(quoteLine) + " не закрыта до конца файла: файл обрезан или повреждён");
  }
  if (auto st = endRow(); !st) return std::unexpected(st.error());
  return sheet;
}

Result<Sheet> ReadCsv(std::string_view bytes, bool preferTab, const ReadLimits& limits, const Progress& progress,
                      std::string& charset) {
  auto text = DecodeText(bytes, charset, progress);
  if (!text) return std::unexpected(text.error());
  if (text->find('\0') != std::string::npos) return fail(notATableText());
  return ParseCsv(*text, DetectSeparator(*text, preferTab), limits, progress);
}

}  // namespace vemra::sheets
