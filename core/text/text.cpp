#include "core/text/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace vemra::text {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// ucasemap objects may be used by one thread at a time; one per thread keeps lower-casing lock-free.
UCaseMap* threadCaseMap() {
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  return map.get();
}

// Lower-cases text made only of ASCII and the basic Russian alphabet (U+0400..U+045F) without
// ICU: the common case for product names, and identical to the full mapping for those letters.
// Gives false, leaving `out` unspecified, when the text holds anything else.
bool lowerCommon(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    if (i + 1 >= s.size()) return false;
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xD0 && d >= 0x80 && d <= 0xBF) {
      if (d <= 0x8F) {  // Ѐ..Џ -> ѐ..џ
        c = 0xD1, d += 0x10;
      } else if (d <= 0x9F) {  // А..П -> а..п
        d += 0x20;
      } else if (d <= 0xAF) {  // Р..Я -> р..я
        c = 0xD1, d -= 0x20;
      }
    } else if (!(c == 0xD1 && d >= 0x80 && d <= 0x9F)) {  // anything but р..я, ѐ..џ
      return false;
    }
    out[i] = static_cast<char>(c);
    out[i + 1] = static_cast<char>(d);
    ++i;
  }
  return true;
}

// Decodes the code point at s[i], advancing i; a malformed byte reads as U+FFFD and is skipped.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

void ToLowerInto(std::string_view s, std::string& out) {
  if (lowerCommon(s, out)) return;
  UCaseMap* map = threadCaseMap();
  out.resize(s.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<size_t>(n));
    return;
  }
  out.assign(s);
}

std::string ToLower(std::string_view s) {
  std::string out;
  ToLowerInto(s, out);
  return out;
}

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsSpace(nextCodePoint(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    int32_t pos = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(begin), pos, c);
    if (c < 0 || !IsSpace(static_cast<char32_t>(c))) break;
    end = static_cast<size_t>(pos);
  }
  return s.substr(begin, end - begin);
}

void FoldYo(std::string& s) {
  // "ё" is D1 91 and "е" D0 B5 in UTF-8; a lone 0xD1 before the end is not a letter to fold.
  for (size_t i = s.find('\xD1'); i != std::string::npos && i + 1 < s.size(); i = s.find('\xD1', i + 1)) {
    if (s[i + 1] == '\x91') {
      s[i] = '\xD0';
      s[i + 1] = '\xB5';
    }
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t wordStart = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    bool space = IsSpace(nextCodePoint(s, i));
    if (space && wordStart != std::string_view::npos) {
      words.push_back(s.substr(wordStart, at - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = at;
    }
  }
  if (wordStart != std::string_view::npos) words.push_back(s.substr(wordStart));
  return words;
}

bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  // ASCII goes by without decoding: almost every text is mostly ASCII.
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace vemra::text
