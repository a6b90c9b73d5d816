#include "records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>

namespace vemra::server {
namespace {

using Json = nlohmann::ordered_json;

enum class MemberType { Text, Integer, Boolean, TextList, AttrMap };

struct MemberRule {
  const char* name;
  MemberType type;
};

constexpr MemberRule kGroupMembers[] = {
    {"uid", MemberType::Text},        {"name", MemberType::Text},
    {"preset", MemberType::Text},     {"sort", MemberType::Integer},
    {"updated_at", MemberType::Integer}, {"deleted", MemberType::Boolean},
    {"stamps", MemberType::AttrMap},
};

constexpr MemberRule kFieldMembers[] = {
    {"uid", MemberType::Text},          {"group_uid", MemberType::Text},
    {"key", MemberType::Text},          {"title", MemberType::Text},
    {"type", MemberType::Text},         {"unit", MemberType::Text},
    {"required", MemberType::Boolean},  {"system", MemberType::Boolean},
    {"options", MemberType::TextList},  {"parser", MemberType::Text},
    {"sort", MemberType::Integer},      {"updated_at", MemberType::Integer},
    {"deleted", MemberType::Boolean},    {"stamps", MemberType::AttrMap},
};

constexpr MemberRule kProductMembers[] = {
    {"uid", MemberType::Text},           {"group_uid", MemberType::Text},
    {"name", MemberType::Text},          {"attrs", MemberType::AttrMap},
    {"created_at", MemberType::Integer}, {"updated_at", MemberType::Integer},
    {"deleted", MemberType::Boolean},    {"stamps", MemberType::AttrMap},
};

constexpr MemberRule kWordMembers[] = {
    {"uid", MemberType::Text},        {"brand", MemberType::Text},     {"updated_at", MemberType::Integer},
    {"deleted", MemberType::Boolean}, {"stamps", MemberType::AttrMap},
};

constexpr std::size_t kMaxMembers = std::size(kFieldMembers);

std::span<const MemberRule> membersOf(RowKind kind) {
  switch (kind) {
    case RowKind::Group: return kGroupMembers;
    case RowKind::Field: return kFieldMembers;
    case RowKind::Product: return kProductMembers;
    case RowKind::Word:
      return kWordMembers;
  }
  return {};
}

// What a missing member or null reads as, written as JSON: the client reads answers the same way.
const char* emptyValueText(MemberType type) {
  switch (type) {
    case MemberType::Text: return "\"\"";
    case MemberType::Integer: return "0";
    case MemberType::Boolean: return "false";
    case MemberType::TextList:
    case MemberType::AttrMap: return "null";
  }
  return "null";
}

const char* expectedKind(MemberType type) {
  switch (type) {
    case MemberType::Text: return "ожидался текст";
    case MemberType::Integer: return "ожидалось целое число";
    case MemberType::Boolean: return "ожидалось true или false";
    case MemberType::TextList: return "ожидался список текстов";
    case MemberType::AttrMap: return "ожидался объект JSON";
  }
  return "";
}

// A JSON string as the library's own writer puts it (the reader has already refused ill-formed
// UTF-8, so the bytes at or above 0x80 are copied as they are). Runs that need no escape, nearly
// every text, are copied whole.
void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// A record's "stamps" as stored: each a whole number of milliseconds, one too far ahead of the
// server's clock brought back to it. Gives why the text is refused, or "" and `out` (empty for
// an empty object).
std::string checkedStamps(const std::string& text, std::int64_t nowMs, std::string& out) {
  auto stamps = Json::parse(text, nullptr, false);
  if (!stamps.is_object()) return "ожидался объект";
  if (stamps.empty()) return "";
  Json kept = Json::object();
  for (auto it = stamps.begin(); it != stamps.end(); ++it) {
    if (!it->is_number_integer()) return "у ячейки \"" + it.key() + "\" ожидалось целое число";
    std::int64_t stamp = it->get<std::int64_t>();
    if (stamp > nowMs && stamp - nowMs > kMaxAheadMs) stamp = nowMs;
    kept[it.key()] = stamp;
  }
  out = kept.dump();
  return "";
}

// Reads a pushed batch as a stream of parse events, writing each record's normal form as it goes:
// no document tree is built, so a push of 2 000 products costs one pass over its bytes, and a
// body nested deeper than any record can be is refused before it costs anything. The events are
// those of a SAX parser; texts come as views that last only for the call.
class BatchReader {
 public:
  static constexpr int kMaxDepth = 16;

  BatchReader(std::int64_t nowMs, std::size_t maxRows) : nowMs_(nowMs), maxRows_(maxRows) {}

  bool notAnObject() const { return !rootSeen_; }
  bool tooMany() const { return rowsSeen_ > maxRows_; }
  bool tooDeep() const { return tooDeep_; }
  void refuse() { rootSeen_ = false; }

  // The first problem in the order groups, columns, products, words; each kind's records in order.
  std::expected<std::vector<SyncRow>, std::string> result() {
    for (const auto& kind : kinds_) {
      if (!kind.error.empty()) return std::unexpected(kind.error);
    }
    std::vector<SyncRow> rows;
    std::size_t count = 0;
    for (const auto& kind : kinds_) count += kind.rows.size();
    rows.reserve(count);
    for (auto& kind : kinds_) std::move(kind.rows.begin(), kind.rows.end(), std::back_inserter(rows));
    return rows;
  }

  bool null() { return scalar(Scalar::Null, "null"); }
  bool boolean(bool value) { return scalar(Scalar::Boolean, value ? "true" : "false"); }
  bool number_integer(std::int64_t value) {
    integer_ = value;
    return scalar(Scalar::Integer, decimal(value));
  }
  bool number_unsigned(std::uint64_t value) {
    bool fits = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    integer_ = fits ? static_cast<std::int64_t>(value) : 0;
    return scalar(fits ? Scalar::Integer : Scalar::Number, decimal(value));
  }
  bool number_float(double value) { return scalar(Scalar::Number, Json(value).dump()); }
  bool string(std::string_view value) { return scalar(Scalar::Text, {}, value); }

  bool start_object() { return open(true); }
  bool start_array() { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string_view name) {
    if (skipping_ > 0) return true;
    switch (level_) {
      case Level::Root: {
        pendingKind_ = -1;
        for (int k = 0; k < kRowKinds; ++k) {
          if (name == BatchMember(static_cast<RowKind>(k))) pendingKind_ = k;
        }
        break;
      }
      case Level::Record: {
        member_ = -1;
        auto members = membersOf(kind_);
        for (std::size_t m = 0; m < members.size(); ++m) {
          if (name == members[m].name) member_ = static_cast<int>(m);
        }
        break;
      }
      case Level::Attrs: attrKey_.assign(name); break;
      default: break;
    }
    return true;
  }

 private:
  enum class Level { Top, Root, List, Record, Options, Attrs };
  enum class Scalar { Null, Boolean, Integer, Number, Text };

  // Cleared, not replaced, between records: each record reuses the room of the one before.
  struct Slot {
    bool present = false;  // null counts as absent
    std::string text;      // the value as JSON
    std::string problem;   // set: the value does not have the member's kind
    std::int64_t integer = 0;
    std::string plain;     // a text member's value, unquoted
    void clear() {
      present = false;
      text.clear();
      problem.clear();
      integer = 0;
      plain.clear();
    }
  };
  struct KindState {
    std::vector<SyncRow> rows;
    std::string error;
  };

  template <class Integer>
  std::string_view decimal(Integer value) {
    auto [end, ec] = std::to_chars(std::begin(number_), std::end(number_), value);
    return {number_, static_cast<std::size_t>(end - number_)};
  }

  std::string where() const {
    return std::string(BatchMember(kind_)) + "[" + std::to_string(index_) + "]";
  }
  Slot& slot() { return slots_[static_cast<std::size_t>(member_)]; }
  MemberType memberType() const { return membersOf(kind_)[static_cast<std::size_t>(member_)].type; }

  void fail(std::string problem) {
    if (kinds_[static_cast<std::size_t>(kind_)].error.empty()) kinds_[static_cast<std::size_t>(kind_)].error = std::move(problem);
  }

  // `json`: the value as JSON, for every kind but texts; `text`: a text's value.
  bool scalar(Scalar what, std::string_view json, std::string_view text = {}) {
    if (skipping_ > 0) return true;
    switch (level_) {
      case Level::Top: return true;  // a bare value as the body: not an object
      case Level::Root:
        if (pendingKind_ >= 0 && what != Scalar::Null) {
          kind_ = static_cast<RowKind>(pendingKind_);
          kinds_[static_cast<std::size_t>(pendingKind_)] = {};
          fail(std::string(BatchMember(kind_)) + ": ожидался список");
        } else if (pendingKind_ >= 0) {
          kinds_[static_cast<std::size_t>(pendingKind_)] = {};
        }
        return true;
      case Level::List:
        fail(where() + ": ожидался объект JSON");
        ++index_;
        return true;
      case Level::Record: {
        if (member_ < 0) return true;
        Slot& s = slot();
        s.clear();
        if (what == Scalar::Null) return true;
        s.present = true;
        MemberType type = memberType();
        bool fits = (type == MemberType::Text && what == Scalar::Text) ||
                    (type == MemberType::Integer && what == Scalar::Integer) ||
                    (type == MemberType::Boolean && what == Scalar::Boolean);
        if (!fits) {
          s.problem = expectedKind(type);
        } else if (what == Scalar::Text) {
          appendQuoted(s.text, text);
          s.plain.assign(text);
        } else {
          s.text.assign(json);
          s.integer = integer_;
        }
        return true;
      }
      case Level::Options: {
        Slot& s = slot();
        if (what != Scalar::Text) {
          if (s.problem.empty()) s.problem = expectedKind(MemberType::TextList);
          return true;
        }
        if (s.text.size() > 1) s.text += ',';
        appendQuoted(s.text, text);
        return true;
      }
      case Level::Attrs: {
        std::string& value = attrValue();
        value.clear();
        if (what == Scalar::Text) {
          appendQuoted(value, text);
        } else {
          value.assign(json);
        }
        return true;
      }
    }
    return true;
  }

  // A repeated key keeps its first place and takes the last value, as a parsed document does.
  // The entries of the object being read are the first attrCount_ of attrs_; the rest is room
  // kept from earlier records.
  std::string& attrValue() {
    for (std::size_t i = 0; i < attrCount_; ++i) {
      if (attrs_[i].first == attrKey_) return attrs_[i].second;
    }
    if (attrCount_ == attrs_.size()) attrs_.emplace_back();
    auto& entry = attrs_[attrCount_++];
    entry.first.assign(attrKey_);
    return entry.second;
  }

  bool open(bool object) {
    if (++depth_ > kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    switch (level_) {
      case Level::Top:
        if (!object) return false;
        rootSeen_ = true;
        level_ = Level::Root;
        return true;
      case Level::Root:
        if (pendingKind_ < 0) break;
        kind_ = static_cast<RowKind>(pendingKind_);
        kinds_[static_cast<std::size_t>(pendingKind_)] = {};
        if (object) {
          fail(std::string(BatchMember(kind_)) + ": ожидался список");
          break;
        }
        index_ = 0;
        level_ = Level::List;
        return true;
      case Level::List:
        if (!object) {
          fail(where() + ": ожидался объект JSON");
          ++index_;
          break;
        }
        for (auto& s : slots_) s.clear();
        member_ = -1;
        level_ = Level::Record;
        return true;
      case Level::Record: {
        if (member_ < 0) break;
        Slot& s = slot();
        s.clear();
        s.present = true;
        MemberType type = memberType();
        if (object && type == MemberType::AttrMap) {
          attrCount_ = 0;
          attrProblem_.clear();
          level_ = Level::Attrs;
          return true;
        }
        if (!object && type == MemberType::TextList) {
          s.text = "[";
          level_ = Level::Options;
          return true;
        }
        s.problem = expectedKind(type);
        break;
      }
      case Level::Options:
        if (slot().problem.empty()) slot().problem = expectedKind(MemberType::TextList);
        break;
      case Level::Attrs:
        if (attrProblem_.empty()) {
          attrProblem_ = "значение \"" + attrKey_ + "\" должно быть текстом, числом или true/false";
        }
        break;
      default: break;
    }
    skipping_ = 1;
    return true;
  }

  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    switch (level_) {
      case Level::Root: level_ = Level::Top; break;
      case Level::List: level_ = Level::Root; pendingKind_ = -1; break;
      case Level::Record:
        finishRecord();
        ++index_;
        level_ = Level::List;
        break;
      case Level::Options:
        slot().text += ']';
        level_ = Level::Record;
        break;
      case Level::Attrs: {
        Slot& s = slot();
        if (!attrProblem_.empty()) {
          s.problem = std::move(attrProblem_);
        } else {
          s.text = "{";
          for (std::size_t i = 0; i < attrCount_; ++i) {
            if (i > 0) s.text += ',';
            appendQuoted(s.text, attrs_[i].first);
            s.text += ':';
            s.text += attrs_[i].second;
          }
          s.text += '}';
        }
        level_ = Level::Record;
        break;
      }
      default: break;
    }
    return true;
  }

  void finishRecord() {
    auto& state = kinds_[static_cast<std::size_t>(kind_)];
    if (!state.error.empty()) return;  // only the first problem is reported
    auto members = membersOf(kind_);
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (!slots_[m].problem.empty()) return fail(where() + "." + members[m].name + ": " + slots_[m].problem);
    }
    SyncRow row;
    row.kind = kind_;
    std::size_t size = 2;
    for (std::size_t m = 0; m < members.size(); ++m) size += slots_[m].text.size() + std::strlen(members[m].name) + 24;
    row.json.reserve(size);
    row.json = "{";
    for (std::size_t m = 0; m < members.size(); ++m) {
      const Slot& s = slots_[m];
      std::string_view name = members[m].name;
      if (name == "uid") row.uid = s.plain;
      if (name == "group_uid") row.groupUid = s.plain;
      if (name == "deleted") row.deleted = s.present && s.text == "true";
      std::string stamps;
      if (name == "stamps") {
        // Written only when sent; each must be a whole number, and none far ahead of our clock.
        if (!s.present) continue;
        auto problem = checkedStamps(s.text, nowMs_, stamps);
        if (!problem.empty()) return fail(where() + ".stamps: " + problem);
        if (stamps.empty()) continue;
      }
      if (m > 0) row.json += ',';
      row.json += '"';
      row.json += name;
      row.json += "\":";
      if (name == "updated_at") {
        row.updatedAt = s.present ? s.integer : 0;
        if (row.updatedAt > nowMs_ && row.updatedAt - nowMs_ > kMaxAheadMs) {
          row.updatedAt = nowMs_;
          row.clamped = true;
        }
        row.json += std::to_string(row.updatedAt);
        continue;
      }
      if (name == "stamps") {
        row.json += stamps;
        continue;
      }
      row.json += s.present ? std::string_view(s.text) : std::string_view(emptyValueText(members[m].type));
    }
    row.json += '}';
    if (row.uid.empty()) return fail(where() + ".uid: нужен непустой uid");
    if (row.json.size() > kMaxRecordBytes) {
      return fail(where() + ": запись длиннее " + std::to_string(kMaxRecordBytes / 1024) + " КБ");
    }
    // Keys of the storage: bounded, and without the NUL that ends a text early in PostgreSQL.
    for (const auto& [key, value] : {std::pair{".uid", &row.uid}, std::pair{".group_uid", &row.groupUid}}) {
      if (value->size() > kMaxUidBytes || value->find('\0') != std::string::npos) {
        return fail(where() + key + ": не длиннее " + std::to_string(kMaxUidBytes) + " байт и без знака NUL");
      }
    }
    // Past the bound rows are only counted: a body of millions of tiny rows must not become
    // millions of rows in memory.
    if (++rowsSeen_ > maxRows_) return;
    state.rows.push_back(std::move(row));
  }

  std::int64_t nowMs_;
  std::size_t maxRows_;
  std::size_t rowsSeen_ = 0;
  Level level_ = Level::Top;
  int depth_ = 0;
  int skipping_ = 0;  // above 0: inside a value that is not read
  bool rootSeen_ = false;
  bool tooDeep_ = false;
  int pendingKind_ = -1;  // the root member being read, when it is a list of records
  RowKind kind_ = RowKind::Group;
  std::size_t index_ = 0;
  int member_ = -1;
  Slot slots_[kMaxMembers];
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::size_t attrCount_ = 0;
  std::string attrKey_;
  std::string attrProblem_;
  std::int64_t integer_ = 0;
  char number_[24];
  KindState kinds_[kRowKinds];
};


// One pass over a JSON text that hands the reader the events nlohmann's SAX parser gives, in the
// same order, and refuses the same texts: strict RFC 8259 with well-formed UTF-8, an optional
// byte order mark at the start, nothing but whitespace after the value (a NUL byte counts as the
// end, as for the library). A text without escapes reaches the reader as a view into the body.
class Scanner {
 public:
  Scanner(std::string_view body, BatchReader& reader) : p_(body.data()), end_(body.data() + body.size()), reader_(reader) {}

  // False: not JSON, or the reader stopped.
  bool run() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) return false;
      p_ += 3;
    }
    std::vector<bool> inObject;  // the open containers, innermost last
    for (;;) {
      // A value.
      switch (next()) {
        case '{':
          ++p_;
          if (!reader_.start_object()) return false;
          if (next() == '}') {
            ++p_;
            if (!reader_.end_object()) return false;
            break;
          }
          if (!member()) return false;
          inObject.push_back(true);
          continue;
        case '[':
          ++p_;
          if (!reader_.start_array()) return false;
          if (next() == ']') {
            ++p_;
            if (!reader_.end_array()) return false;
            break;
          }
          inObject.push_back(false);
          continue;
        case '"': {
          std::string_view text;
          if (!string(text) || !reader_.string(text)) return false;
          break;
        }
        case 't':
          if (!literal("true") || !reader_.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !reader_.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !reader_.null()) return false;
          break;
        default:
          if (!number()) return false;
      }
      // What follows a value: a separator before the next one, or the ends of containers.
      for (;;) {
        if (inObject.empty()) return next() == '\0';
        const char c = next();
        if (c == ',') {
          ++p_;
          if (inObject.back() && !member()) return false;
          break;
        }
        if (c != (inObject.back() ? '}' : ']')) return false;
        ++p_;
        if (!(inObject.back() ? reader_.end_object() : reader_.end_array())) return false;
        inObject.pop_back();
      }
    }
  }

 private:
  // The next byte after whitespace; '\0' at the end of the body.
  char next() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ == end_ ? '\0' : *p_;
  }

  // A member's name and its colon; the value comes next.
  bool member() {
    std::string_view name;
    if (next() != '"' || !string(name) || !reader_.key(name)) return false;
    if (next() != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_++ != '0') {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      integral = false;
    }
    // As the library does: an integer that fits 64 bits is one, any other number a double.
    if (integral && *start == '-') {
      std::int64_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) return reader_.number_integer(value);
    } else if (integral) {
      std::uint64_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) return reader_.number_unsigned(value);
    }
    double value = 0;
    if (std::from_chars(start, p_, value).ec != std::errc()) {
      // Beyond a double's range: strtod's answer (infinity, or zero or a subnormal), as the library's.
      std::string copy(start, p_);
      value = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(value)) return false;
    return reader_.number_float(value);
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 if they are not.
  int codeUnit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(p_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    p_ += 4;
    return unit;
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes at p_, or 0.
  std::size_t utf8Length() const {
    const auto at = [&](std::ptrdiff_t i) { return i < end_ - p_ ? static_cast<unsigned char>(p_[i]) : 0u; };
    const auto tail = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return at(i) >= lo && at(i) <= hi;
    };
    const unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (c == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
    if (c == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (c == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
    return 0;
  }

  // A string from its opening quote: a view into the body, or into decoded_ when it has escapes.
  bool string(std::string_view& out) {
    const char* start = ++p_;
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = escaped ? std::string_view(decoded_) : std::string_view(start, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        if (escaped) decoded_ += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8Length();
        if (length == 0) return false;
        if (escaped) decoded_.append(p_, length);
        p_ += length;
        continue;
      }
      if (!escaped) {
        decoded_.assign(start, p_);
        escaped = true;
      }
      if (!escape()) return false;
    }
  }

  // An escape from its backslash, appended to decoded_ as UTF-8.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': decoded_ += '"'; return true;
      case '\\': decoded_ += '\\'; return true;
      case '/': decoded_ += '/'; return true;
      case 'b': decoded_ += '\b'; return true;
      case 'f': decoded_ += '\f'; return true;
      case 'n': decoded_ += '\n'; return true;
      case 'r': decoded_ += '\r'; return true;
      case 't': decoded_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int unit = codeUnit();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    std::uint32_t code = static_cast<std::uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = codeUnit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    }
    if (code < 0x80) {
      decoded_ += static_cast<char>(code);
    } else if (code < 0x800) {
      decoded_ += static_cast<char>(0xC0 | (code >> 6));
      decoded_ += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      decoded_ += static_cast<char>(0xE0 | (code >> 12));
      decoded_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      decoded_ += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      decoded_ += static_cast<char>(0xF0 | (code >> 18));
      decoded_ += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      decoded_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      decoded_ += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  BatchReader& reader_;
  std::string decoded_;
};

// The same events from the JSON library's own parser.
class LibraryEvents final : public nlohmann::json_sax<Json> {
 public:
  explicit LibraryEvents(BatchReader& reader) : reader_(reader) {}

  bool null() override { return reader_.null(); }
  bool boolean(bool value) override { return reader_.boolean(value); }
  bool number_integer(number_integer_t value) override { return reader_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return reader_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t&) override { return reader_.number_float(value); }
  bool string(string_t& value) override { return reader_.string(value); }
  bool binary(binary_t&) override { return false; }  // never produced by a parse of text
  bool start_object(std::size_t) override { return reader_.start_object(); }
  bool start_array(std::size_t) override { return reader_.start_array(); }
  bool end_object() override { return reader_.end_object(); }
  bool end_array() override { return reader_.end_array(); }
  bool key(string_t& name) override { return reader_.key(name); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    reader_.refuse();
    return false;
  }

 private:
  BatchReader& reader_;
};

std::expected<std::vector<SyncRow>, BatchError> outcome(BatchReader& reader, bool complete) {
  if (reader.tooDeep()) return std::unexpected(BatchError{BatchError::TooDeep, "слишком глубокая вложенность"});
  if (!complete || reader.notAnObject()) return std::unexpected(BatchError{BatchError::NotAnObject, ""});
  auto rows = reader.result();
  if (!rows) return std::unexpected(BatchError{BatchError::BadRecord, rows.error()});
  if (reader.tooMany()) return std::unexpected(BatchError{BatchError::TooManyRows, ""});
  return std::move(*rows);
}

}  // namespace

namespace {

struct CellVersion {
  Json value;  // null for a cleared attribute
  std::int64_t stamp = 0;
};
using Cells = std::map<std::string, CellVersion>;

constexpr std::string_view kAttrPrefix = "attrs.";

// Members that name the row rather than hold a cell of it.
bool identityMember(RowKind kind, const std::string& name) {
  return name == "uid" || name == "updated_at" || name == "created_at" || name == "stamps" ||
         (kind == RowKind::Field && name == "group_uid");
}

int rank(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number()) return 2;
  if (v.is_string()) return 3;
  return 4;
}

int compareValues(const Json& a, const Json& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1: return a.get<bool>() == b.get<bool>() ? 0 : (a.get<bool>() ? 1 : -1);
    case 2: {
      double x = a.get<double>(), y = b.get<double>();
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    case 3: {
      int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 4: {
      int c = a.dump().compare(b.dump());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: return 0;
  }
}

bool sameCells(const Cells& a, const Cells& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.stamp != j->second.stamp ||
        compareValues(i->second.value, j->second.value) != 0) {
      return false;
    }
  }
  return true;
}

Cells cellsOf(RowKind kind, const Json& record) {
  Cells out;
  std::int64_t rowStamp = 0;
  if (auto it = record.find("updated_at"); it != record.end() && it->is_number_integer()) {
    rowStamp = it->get<std::int64_t>();
  }
  const Json* stamps = nullptr;
  if (auto it = record.find("stamps"); it != record.end() && it->is_object()) stamps = &*it;
  auto stampOf = [&](const std::string& cell) {
    if (stamps) {
      if (auto it = stamps->find(cell); it != stamps->end() && it->is_number_integer()) return it->get<std::int64_t>();
    }
    return rowStamp;
  };
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& name = it.key();
    if (identityMember(kind, name)) continue;
    if (name == "attrs") {
      if (!it->is_object()) continue;
      for (auto a = it->begin(); a != it->end(); ++a) {
        if (a->is_null()) continue;
        std::string cell = std::string(kAttrPrefix) + a.key();
        out[cell] = {*a, stampOf(cell)};
      }
      continue;
    }
    if (name == "options") {
      // One cell: the choices joined by the unit separator, which no choice holds.
      std::string joined;
      if (it->is_array()) {
        for (std::size_t i = 0; i < it->size(); ++i) {
          if (i) joined += '\x1f';
          if ((*it)[i].is_string()) joined += (*it)[i].get<std::string>();
        }
      }
      out[name] = {Json(joined), stampOf(name)};
      continue;
    }
    out[name] = {*it, stampOf(name)};
  }
  if (stamps) {
    for (auto it = stamps->begin(); it != stamps->end(); ++it) {
      if (it.key().starts_with(kAttrPrefix) && !out.contains(it.key()) && it->is_number_integer()) {
        out[it.key()] = {Json(), it->get<std::int64_t>()};
      }
    }
  }
  return out;
}

// A deletion stands only when no other cell changed after it; a live row is live as of its
// latest change, so that the rule gives one result whatever the order of merges.
void undoOlderDeletion(Cells& cells) {
  auto deleted = cells.find("deleted");
  if (deleted == cells.end()) return;
  std::int64_t edited = 0;
  for (const auto& [name, cell] : cells) {
    if (name != "deleted") edited = std::max(edited, cell.stamp);
  }
  const Json& value = deleted->second.value;
  const bool isDeleted = value.is_boolean() && value.get<bool>();
  if (isDeleted && deleted->second.stamp >= edited) return;
  if (!value.is_boolean() || isDeleted || deleted->second.stamp < edited) {
    deleted->second = {Json(false), std::max(deleted->second.stamp, edited)};
  }
}

}  // namespace

MergedRow MergeRows(std::string_view storedJson, const SyncRow& pushed) {
  Json stored = Json::parse(storedJson, nullptr, false);
  Json incoming = Json::parse(pushed.json, nullptr, false);
  MergedRow out;
  out.row = pushed;
  if (!stored.is_object() || !incoming.is_object()) {
    out.changed = out.asPushed = true;
    return out;
  }
  Cells before = cellsOf(pushed.kind, stored);
  Cells sent = cellsOf(pushed.kind, incoming);
  undoOlderDeletion(before);
  undoOlderDeletion(sent);
  Cells merged = before;
  for (const auto& [name, cell] : sent) {
    auto [it, fresh] = merged.try_emplace(name, cell);
    if (fresh) continue;
    CellVersion& kept = it->second;
    if (cell.stamp > kept.stamp || (cell.stamp == kept.stamp && compareValues(cell.value, kept.value) > 0)) kept = cell;
  }
  undoOlderDeletion(merged);
  out.changed = !sameCells(merged, before);
  out.asPushed = sameCells(merged, sent);
  if (out.asPushed) return out;

  // The record in its kind's member order, the identity members as stored.
  std::int64_t latest = 0;
  for (const auto& [name, cell] : merged) latest = std::max(latest, cell.stamp);
  Json record = Json::object();
  Json stamps = Json::object();
  for (const auto& [name, cell] : merged) {
    if (cell.value.is_null() || cell.stamp != latest) stamps[name] = cell.stamp;
  }
  for (const MemberRule& member : membersOf(pushed.kind)) {
    std::string name = member.name;
    if (name == "updated_at") {
      record[name] = latest;
    } else if (name == "stamps") {
      if (!stamps.empty()) record[name] = stamps;
    } else if (name == "attrs") {
      Json attrs = Json::object();
      for (const auto& [cell, version] : merged) {
        if (cell.starts_with(kAttrPrefix) && !version.value.is_null()) attrs[cell.substr(kAttrPrefix.size())] = version.value;
      }
      record[name] = attrs;
    } else if (name == "options") {
      Json list = Json::array();
      if (auto it = merged.find(name); it != merged.end() && it->second.value.is_string()) {
        const std::string& joined = it->second.value.get_ref<const std::string&>();
        for (std::size_t from = 0; !joined.empty();) {
          std::size_t at = joined.find('\x1f', from);
          list.push_back(joined.substr(from, at == std::string::npos ? std::string::npos : at - from));
          if (at == std::string::npos) break;
          from = at + 1;
        }
      }
      record[name] = list.empty() ? Json() : list;
    } else if (identityMember(pushed.kind, name)) {
      auto it = stored.find(name);
      record[name] = it != stored.end() ? *it : incoming.value(name, Json());
    } else if (auto it = merged.find(name); it != merged.end()) {
      record[name] = it->second.value;
    } else {
      record[name] = incoming.value(name, Json());
    }
  }
  out.row.json = record.dump();
  out.row.updatedAt = latest;
  out.row.deleted = record.value("deleted", false);
  if (pushed.kind == RowKind::Field || pushed.kind == RowKind::Product)
    out.row.groupUid = record.value("group_uid", pushed.groupUid);
  return out;
}

const char* BatchMember(RowKind kind) {
  switch (kind) {
    case RowKind::Group: return "groups";
    case RowKind::Field: return "fields";
    case RowKind::Product: return "products";
    case RowKind::Word:
      return "words";
  }
  return "";
}

std::expected<std::vector<SyncRow>, BatchError> ParseBatch(std::string_view body, std::int64_t nowMs,
                                                           std::size_t maxRows) {
  BatchReader reader(nowMs, maxRows);
  bool complete = Scanner(body, reader).run();
  return outcome(reader, complete);
}

std::expected<std::vector<SyncRow>, BatchError> ParseBatchWithLibrary(std::string_view body, std::int64_t nowMs) {
  BatchReader reader(nowMs, std::numeric_limits<std::size_t>::max());
  LibraryEvents events(reader);
  bool complete = Json::sax_parse(body.begin(), body.end(), &events);
  return outcome(reader, complete);
}

}  // namespace vemra::server
