#include "records.h"

#include <limits>
#include <span>

namespace vemra::server {
namespace {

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

std::span<const MemberRule> membersOf(RowKind kind) {
  switch (kind) {
    case RowKind::Group: return kGroupMembers;
    case RowKind::Field: return kFieldMembers;
    case RowKind::Product: return kProductMembers;
  }
  return {};
}

bool fitsInt64(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

// A missing member or null reads as the empty value, as the client itself reads answers.
nlohmann::ordered_json emptyValue(MemberType type) {
  switch (type) {
    case MemberType::Text: return "";
    case MemberType::Integer: return 0;
    case MemberType::Boolean: return false;
    case MemberType::TextList:
    case MemberType::AttrMap: return nullptr;
  }
  return nullptr;
}

// Empty when the value has the member's kind, otherwise what was expected.
std::string kindMismatch(MemberType type, const nlohmann::ordered_json& v) {
  switch (type) {
    case MemberType::Text:
      return v.is_string() ? "" : "ожидался текст";
    case MemberType::Integer:
      return fitsInt64(v) ? "" : "ожидалось целое число";
    case MemberType::Boolean:
      return v.is_boolean() ? "" : "ожидалось true или false";
    case MemberType::TextList:
      if (!v.is_array()) return "ожидался список текстов";
      for (const auto& item : v) {
        if (!item.is_string()) return "ожидался список текстов";
      }
      return "";
    case MemberType::AttrMap:
      if (!v.is_object()) return "ожидался объект JSON";
      for (const auto& [key, item] : v.items()) {
        if (item.is_object() || item.is_array()) return "значение \"" + key + "\" должно быть текстом, числом или true/false";
      }
      return "";
  }
  return "";
}

std::expected<SyncRow, std::string> parseRecord(RowKind kind, const nlohmann::ordered_json& record,
                                                const std::string& where, std::int64_t nowMs) {
  if (!record.is_object()) return std::unexpected(where + ": ожидался объект JSON");
  nlohmann::ordered_json normal = nlohmann::ordered_json::object();
  for (const MemberRule& member : membersOf(kind)) {
    auto it = record.find(member.name);
    if (it == record.end() || it->is_null()) {
      normal[member.name] = emptyValue(member.type);
      continue;
    }
    if (auto problem = kindMismatch(member.type, *it); !problem.empty()) {
      return std::unexpected(where + "." + member.name + ": " + problem);
    }
    normal[member.name] = *it;
  }
  SyncRow row;
  row.kind = kind;
  row.uid = normal["uid"].get<std::string>();
  if (row.uid.empty()) return std::unexpected(where + ".uid: нужен непустой uid");
  row.updatedAt = normal["updated_at"].get<std::int64_t>();
  if (row.updatedAt > nowMs && row.updatedAt - nowMs > kMaxAheadMs) {
    row.updatedAt = nowMs;
    row.clamped = true;
    normal["updated_at"] = nowMs;
  }
  row.deleted = normal["deleted"].get<bool>();
  if (kind != RowKind::Group) row.groupUid = normal["group_uid"].get<std::string>();
  row.json = normal.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return row;
}

}  // namespace

const char* BatchMember(RowKind kind) {
  switch (kind) {
    case RowKind::Group: return "groups";
    case RowKind::Field: return "fields";
    case RowKind::Product: return "products";
  }
  return "";
}

std::expected<std::vector<SyncRow>, std::string> ParseBatch(const nlohmann::ordered_json& batch, std::int64_t nowMs) {
  if (!batch.is_object()) return std::unexpected("ожидался объект JSON");
  std::vector<SyncRow> rows;
  for (RowKind kind : {RowKind::Group, RowKind::Field, RowKind::Product}) {
    auto it = batch.find(BatchMember(kind));
    if (it == batch.end() || it->is_null()) continue;
    if (!it->is_array()) return std::unexpected(std::string(BatchMember(kind)) + ": ожидался список");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto row = parseRecord(kind, (*it)[i], std::string(BatchMember(kind)) + "[" + std::to_string(i) + "]", nowMs);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

}  // namespace vemra::server
