/*
 * Turns attribute maps into JSON text and back, for the stored form of a product. Writing appends
 * to one growing string, and damaged UTF-8 is mended on the way out, both in quoted texts and in
 * raw JSON. Reading is done by a single forward pass over a view with one cursor, either into a
 * map or member by member into a sink; both ways share the same grammar helpers and so accept the
 * same input. Scalars are converted at once, while nested values are only checked and kept as the
 * slice they occupy. A reader serves one call, since its cursor is never rewound to the start.
 */
#include "core/store/attrs_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace vemra {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s) {
  // s must not be empty, because the first byte is read without a check; both callers test the
  // bounds first.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out since they could only start overlong forms of ASCII, and 80 to BF are
  // continuation bytes that cannot start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte alone tells the bad three-byte forms: E0 followed by less than A0 would
    // encode something below U+0800, and ED followed by more than 9F would be a surrogate (ED A0
    // 80 is U+D800).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Likewise F0 followed by less than 90 is overlong (below U+10000), and F4 followed by more
    // than 8F lies beyond U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of the later bytes, which would otherwise run past the end of a
  // text cut in mid-character.
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Appends s with every byte that does not belong to well-formed UTF-8 written as U+FFFD: a
// damaged text still makes valid JSON, which the service would otherwise refuse whole.
void appendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;  // copy runs of ASCII and valid sequences in one go
    while (run < s.size()) {
      size_t n = static_cast<unsigned char>(s[run]) < 0x80 ? 1 : utf8SequenceLength(s.substr(run));
      if (n == 0) break;
      run += n;
    }
    out.append(s.data() + i, run - i);
    if (run < s.size()) {
      out += replacementCharacter;
      // Only one byte is given up, so reading resumes at the very next one and no good character
      // is swallowed: E2 82 41 becomes two replacement characters and then "A".
      ++run;
    }
    i = run;
  }
}

}  // namespace

// Quoting keeps a dot in the key from splitting the path: the key a.b gives $."a.b". A key holding
// a double quote would end the quoting early, so it is refused.
Result<std::string> memberPath(std::string_view key) {
  if (key.find('"') != std::string_view::npos) return fail("плохой ключ колонки " + quoted(key));
  return "$.\"" + std::string(key) + "\"";
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out += replacementCharacter;
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    // Only ASCII gets here, one byte at a time; the multibyte branch above has moved i itself and
    // skipped the switch.
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

Status appendValue(std::string& out, std::string_view key, const AttrValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    appendJsonString(out, *s);
  } else if (const auto* d = std::get_if<double>(&value)) {
    // Checked before to_chars, which would write "inf" or "nan" and make the whole object
    // unreadable as JSON.
    if (!std::isfinite(*d)) {
      return fail("значение колонки " + quoted(key) + " не число, которое можно записать");
    }
    // Without a precision to_chars writes the shortest text that reads back as the same double, 24
    // characters at the longest, and independent of the locale. 5.0 is written as 5.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, res.ptr);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const auto* raw = std::get_if<RawJson>(&value)) {
    // An empty raw value would leave nothing after the colon and break the object, so it is
    // written as null.
    if (raw->text.empty()) out += "null";
    else appendValidUtf8(out, raw->text);
  } else {
    out += "null";
  }
  return {};
}

// A small strict reader of JSON, enough for attribute maps: flat members are read into values,
// nested lists and objects are checked and kept as their text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<AttrMap> object() {
    // Sized by a first pass, so the map is allocated once: loading a group reads tens of thousands.
    std::vector<AttrMap::Entry> members;
    // The count is only a hint for the allocation: on malformed text it may be wrong, and the
    // strict reading below still decides.
    members.reserve(jsonShape(s_).outerMembers);
    skipSpace();
    if (!eat('{')) return std::nullopt;
    skipSpace();
    if (eat('}')) return finish(members);
    while (true) {
      skipSpace();
      std::string key;
      // A key is required after each comma, so a trailing comma as in {"a":1,} is refused here.
      if (!string(key)) return std::nullopt;
      skipSpace();
      if (!eat(':')) return std::nullopt;
      skipSpace();
      AttrValue value;
      if (!member(value)) return std::nullopt;
      members.emplace_back(std::move(key), std::move(value));
      skipSpace();
      if (eat(',')) continue;
      if (eat('}')) return finish(members);
      return std::nullopt;
    }
  }

  // Hands each member to the sink as it is read, without building a map: texts are decoded into
  // two buffers reused from member to member.
  bool each(AttrViewSink& sink) {
    skipSpace();
    if (!eat('{')) return false;
    skipSpace();
    if (eat('}')) return atEnd();
    while (true) {
      skipSpace();
      std::string_view key;
      // Key and value need separate buffers: the key view must still hold while the value is
      // decoded into text_, until the sink has seen both.
      if (!stringView(key, key_)) return false;
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      AttrView value;
      if (!memberView(value)) return false;
      sink.member(key, value);
      skipSpace();
      if (eat(',')) continue;
      if (eat('}')) return atEnd();
      return false;
    }
  }

 private:
  static constexpr int maxDepth = maxValueNesting;

  bool atEnd() {
    skipSpace();
    return pos_ == s_.size();
  }

  // The same reading as member(), into a view.
  bool memberView(AttrView& value) {
    // A failed read may leave value half set, for instance with its kind already chosen; the
    // caller drops it and stops.
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      value.kind = AttrView::Kind::Text;
      return stringView(value.text, text_);
    }
    if (c == 't' || c == 'f') {
      value.kind = AttrView::Kind::Bool;
      if (eatWord("true")) value.yes = true;
      else if (eatWord("false")) value.yes = false;
      else return false;
      return true;
    }
    if (c == 'n') {
      value.kind = AttrView::Kind::Absent;
      return eatWord("null");
    }
    size_t start = pos_;
    if (c == '{' || c == '[') {
      // The slice starts at the opening bracket and ends right after the closing one, with inner
      // spaces and escapes as written.
      if (!skipValue(0)) return false;
      value.kind = AttrView::Kind::Raw;
      value.text = s_.substr(start, pos_ - start);
      return true;
    }
    // The grammar is checked first because from_chars is looser than JSON: it would also take
    // "nan" or "inf".
    if (!number()) return false;
    double d = 0;
    auto res = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    // A number such as 1e999 is valid JSON but fits no double, so it is handed over as its text,
    // just as member() does.
    if (res.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
      value.kind = AttrView::Kind::Raw;
      value.text = s_.substr(start, pos_ - start);
      return true;
    }
    if (res.ec != std::errc() || res.ptr != s_.data() + pos_) return false;
    value.kind = AttrView::Kind::Number;
    value.number = d;
    return true;
  }

  std::optional<AttrMap> finish(std::vector<AttrMap::Entry>& members) {
    skipSpace();
    // Text after the closing brace makes the whole input invalid, even though every member was
    // read.
    if (pos_ != s_.size()) return std::nullopt;
    return AttrMap::fromEntries(std::move(members));
  }

  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a prefix only: in "truex" the word is taken and the caller then fails on the x,
  // finding neither a comma nor a closing bracket.
  bool eatWord(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool member(AttrValue& value) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      value = std::move(text);
      return true;
    }
    if (c == 't' || c == 'f') {
      if (eatWord("true")) value = true;
      else if (eatWord("false")) value = false;
      else return false;
      return true;
    }
    if (c == 'n') {
      value = std::monostate{};
      return eatWord("null");
    }
    if (c == '{' || c == '[') {
      size_t start = pos_;
      if (!skipValue(0)) return false;
      value = RawJson{std::string(s_.substr(start, pos_ - start))};
      return true;
    }
    size_t start = pos_;
    if (!number()) return false;
    double d = 0;
    auto res = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    if (res.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
      // Beyond a double: keep the spelling rather than invent a value.
      value = RawJson{std::string(s_.substr(start, pos_ - start))};
      return true;
    }
    if (res.ec != std::errc() || res.ptr != s_.data() + pos_) return false;
    value = d;
    return true;
  }

  // Moves over one number in JSON's grammar without converting it. After a leading zero no more
  // digits are taken, so 007 stops after the first 0 and the caller refuses the rest; "-", "1."
  // and "1e" fail for want of digits.
  bool number() {
    eat('-');
    size_t digits = pos_;
    if (eat('0')) {
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return false;
    }
    if (eat('.')) {
      size_t frac = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return false;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      size_t exp = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return false;
    }
    return true;
  }

  // Checks one value of any type and moves past it, calling itself for what is nested. The depth
  // limit bounds the recursion and thus the stack: a number inside 256 lists stands at depth 256
  // and passes, inside 257 it is refused.
  bool skipValue(int depth) {
    if (depth > maxDepth || pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      // Decoded only to check the escapes; the caller keeps the original spelling.
      std::string ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      skipSpace();
      if (eat(close)) return true;
      while (true) {
        skipSpace();
        if (c == '{') {
          std::string ignored;
          if (!string(ignored)) return false;
          skipSpace();
          if (!eat(':')) return false;
          skipSpace();
        }
        if (!skipValue(depth + 1)) return false;
        skipSpace();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    if (eatWord("true") || eatWord("false") || eatWord("null")) return true;
    return number();
  }

  // cp must be at most U+10FFFF and no surrogate, which string() sees to. U+0416, for example,
  // takes two bytes: 0xC0 | 0x10 is D0, and 0x80 | 0x16 is 96.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // On a bad digit the cursor stays where it stopped, so a caller that wants to go on must restore
  // it.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string as a view: into the JSON itself when it has no escapes (most texts), otherwise into
  // `buffer`, decoded.
  bool stringView(std::string_view& out, std::string& buffer) {
    size_t start = pos_ + 1;
    size_t end = start;
    while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20) ++end;
    // Taken only when the run ends at a closing quote. An escape, a control character, a missing
    // quote or the end of input falls through to string(), which starts again from the unmoved
    // cursor and decodes or refuses.
    if (pos_ < s_.size() && s_[pos_] == '"' && end < s_.size() && s_[end] == '"') {
      out = s_.substr(start, end - start);
      pos_ = end + 1;
      return true;
    }
    buffer.clear();
    if (!string(buffer)) return false;
    out = buffer;
    return true;
  }

  // Appends the decoded text to out, which may hold a partial text when false is returned. Bytes
  // from 0x80 up are copied unchecked; they are mended when written.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      // Copy the plain run at once: most texts have no escapes.
      size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low;
            if (s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  // Never beyond s_.size(), which the substr calls rely on, as they throw for a start past the
  // end.
  size_t pos_ = 0;
  std::string key_, text_;
};

}  // namespace

// Never fails and does not match bracket types. {"a":{"b":1},"c":[2]} gives a depth of 2 and two
// outer members, since the colon after "b" stands at depth 2.
JsonShape jsonShape(std::string_view json) {
  JsonShape shape;
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      // Steps over the escaped character, so that \" does not end the string and brackets or
      // colons inside texts are not counted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      shape.deepest = std::max(shape.deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ':' && depth == 1) {
      ++shape.outerMembers;
    }
  }
  return shape;
}

Result<std::string> encodeAttrs(const AttrMap& attrs) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : attrs) {
    if (IsAbsent(value)) continue;
    // A flag rather than the position in the map, because absent values ahead of the first written
    // one leave no comma.
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    if (auto st = appendValue(out, key, value); !st) return std::unexpected(st.error());
  }
  out += '}';
  return out;
}

Result<std::string> encodeValue(std::string_view key, const AttrValue& value) {
  std::string out;
  if (auto st = appendValue(out, key, value); !st) return std::unexpected(st.error());
  return out;
}

std::optional<AttrMap> decodeAttrs(std::string_view json) { return Reader(json).object(); }

// The reader lives only for this call, so a sink that keeps a key or text must copy it.
bool decodeAttrsEach(std::string_view json, AttrViewSink& sink) { return Reader(json).each(sink); }

}  // namespace vemra
