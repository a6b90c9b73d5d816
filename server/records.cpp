#include "records.h"

#include <limits>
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
};

constexpr MemberRule kFieldMembers[] = {
    {"uid", MemberType::Text},          {"group_uid", MemberType::Text},
    {"key", MemberType::Text},          {"title", MemberType::Text},
    {"type", MemberType::Text},         {"unit", MemberType::Text},
    {"required", MemberType::Boolean},  {"system", MemberType::Boolean},
    {"options", MemberType::TextList},  {"parser", MemberType::Text},
    {"sort", MemberType::Integer},      {"updated_at", MemberType::Integer},
    {"deleted", MemberType::Boolean},
};

constexpr MemberRule kProductMembers[] = {
    {"uid", MemberType::Text},           {"group_uid", MemberType::Text},
    {"name", MemberType::Text},          {"attrs", MemberType::AttrMap},
    {"created_at", MemberType::Integer}, {"updated_at", MemberType::Integer},
    {"deleted", MemberType::Boolean},
};

constexpr std::size_t kMaxMembers = std::size(kFieldMembers);

std::span<const MemberRule> membersOf(RowKind kind) {
  switch (kind) {
    case RowKind::Group: return kGroupMembers;
    case RowKind::Field: return kFieldMembers;
    case RowKind::Product: return kProductMembers;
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
// UTF-8, so the bytes at or above 0x80 are copied as they are).
void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Reads a pushed batch as a stream of parse events, writing each record's normal form as it goes:
// no document tree is built, so a push of 2 000 products costs one pass over its bytes, and a
// body nested deeper than any record can be is refused before it costs anything.
class BatchReader final : public nlohmann::json_sax<Json> {
 public:
  static constexpr int kMaxDepth = 16;

  explicit BatchReader(std::int64_t nowMs) : nowMs_(nowMs) {}

  bool notAnObject() const { return !rootSeen_; }
  bool tooDeep() const { return tooDeep_; }

  // The first problem in the order groups, columns, products; each kind's records in order.
  std::expected<std::vector<SyncRow>, std::string> result() {
    for (const auto& kind : kinds_) {
      if (!kind.error.empty()) return std::unexpected(kind.error);
    }
    std::vector<SyncRow> rows;
    rows.reserve(kinds_[0].rows.size() + kinds_[1].rows.size() + kinds_[2].rows.size());
    for (auto& kind : kinds_) std::move(kind.rows.begin(), kind.rows.end(), std::back_inserter(rows));
    return rows;
  }

  bool null() override { return scalar(Scalar::Null, "null"); }
  bool boolean(bool value) override { return scalar(Scalar::Boolean, value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    integer_ = value;
    return scalar(Scalar::Integer, std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    bool fits = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    integer_ = fits ? static_cast<std::int64_t>(value) : 0;
    return scalar(fits ? Scalar::Integer : Scalar::Number, std::to_string(value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(Scalar::Number, Json(value).dump());
  }
  bool string(string_t& value) override {
    text_ = std::move(value);
    return scalar(Scalar::Text, {});
  }
  bool binary(binary_t&) override { return scalar(Scalar::Number, "null"); }  // not produced by text JSON

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    switch (level_) {
      case Level::Root: {
        pendingKind_ = -1;
        for (int k = 0; k < 3; ++k) {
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
      case Level::Attrs: attrKey_ = std::move(name); break;
      default: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    rootSeen_ = false;
    return false;
  }

 private:
  enum class Level { Top, Root, List, Record, Options, Attrs };
  enum class Scalar { Null, Boolean, Integer, Number, Text };

  struct Slot {
    bool present = false;  // null counts as absent
    std::string text;      // the value as JSON
    std::string problem;   // set: the value does not have the member's kind
    std::int64_t integer = 0;
    std::string plain;     // a text member's value, unquoted
  };
  struct KindState {
    std::vector<SyncRow> rows;
    std::string error;
  };

  std::string where() const {
    return std::string(BatchMember(kind_)) + "[" + std::to_string(index_) + "]";
  }
  Slot& slot() { return slots_[static_cast<std::size_t>(member_)]; }
  MemberType memberType() const { return membersOf(kind_)[static_cast<std::size_t>(member_)].type; }

  void fail(std::string problem) {
    if (kinds_[static_cast<std::size_t>(kind_)].error.empty()) kinds_[static_cast<std::size_t>(kind_)].error = std::move(problem);
  }

  bool scalar(Scalar what, std::string json) {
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
        s = {};
        if (what == Scalar::Null) return true;
        s.present = true;
        MemberType type = memberType();
        bool fits = (type == MemberType::Text && what == Scalar::Text) ||
                    (type == MemberType::Integer && what == Scalar::Integer) ||
                    (type == MemberType::Boolean && what == Scalar::Boolean);
        if (!fits) {
          s.problem = expectedKind(type);
        } else if (what == Scalar::Text) {
          appendQuoted(s.text, text_);
          s.plain = std::move(text_);
        } else {
          s.text = std::move(json);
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
        appendQuoted(s.text, text_);
        return true;
      }
      case Level::Attrs: {
        if (what == Scalar::Text) {
          json.clear();
          appendQuoted(json, text_);
        }
        putAttr(std::move(json));
        return true;
      }
    }
    return true;
  }

  // A repeated key keeps its first place and takes the last value, as a parsed document does.
  void putAttr(std::string json) {
    for (auto& [name, value] : attrs_) {
      if (name == attrKey_) {
        value = std::move(json);
        return;
      }
    }
    attrs_.emplace_back(std::move(attrKey_), std::move(json));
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
        for (auto& s : slots_) s = {};
        member_ = -1;
        level_ = Level::Record;
        return true;
      case Level::Record: {
        if (member_ < 0) break;
        Slot& s = slot();
        s = {};
        s.present = true;
        MemberType type = memberType();
        if (object && type == MemberType::AttrMap) {
          attrs_.clear();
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
          for (std::size_t i = 0; i < attrs_.size(); ++i) {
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
    row.json = "{";
    for (std::size_t m = 0; m < members.size(); ++m) {
      const Slot& s = slots_[m];
      std::string_view name = members[m].name;
      if (name == "uid") row.uid = s.plain;
      if (name == "group_uid") row.groupUid = s.plain;
      if (name == "deleted") row.deleted = s.present && s.text == "true";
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
      row.json += s.present ? std::string_view(s.text) : std::string_view(emptyValueText(members[m].type));
    }
    row.json += '}';
    if (row.uid.empty()) return fail(where() + ".uid: нужен непустой uid");
    state.rows.push_back(std::move(row));
  }

  std::int64_t nowMs_;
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
  std::string attrKey_;
  std::string attrProblem_;
  std::string text_;
  std::int64_t integer_ = 0;
  KindState kinds_[3];
};

}  // namespace

const char* BatchMember(RowKind kind) {
  switch (kind) {
    case RowKind::Group: return "groups";
    case RowKind::Field: return "fields";
    case RowKind::Product: return "products";
  }
  return "";
}

std::expected<std::vector<SyncRow>, BatchError> ParseBatch(std::string_view body, std::int64_t nowMs) {
  BatchReader reader(nowMs);
  bool complete = Json::sax_parse(body.begin(), body.end(), &reader);
  if (reader.tooDeep()) return std::unexpected(BatchError{BatchError::TooDeep, "слишком глубокая вложенность"});
  if (!complete || reader.notAnObject()) return std::unexpected(BatchError{BatchError::NotAnObject, ""});
  auto rows = reader.result();
  if (!rows) return std::unexpected(BatchError{BatchError::BadRecord, rows.error()});
  return std::move(*rows);
}

}  // namespace vemra::server
