// The rows that travel in pushes and changes: checked, brought to one member order, and kept as
// JSON text so that every value comes back as it was sent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vemra::server {

enum class RowKind { Group = 0, Field = 1, Product = 2 };

struct SyncRow {
  RowKind kind = RowKind::Group;
  std::string uid;
  std::int64_t updatedAt = 0;
  bool deleted = false;
  std::string json;  // the whole record, members in the fixed order of its kind
};

// Reads a pushed batch {"groups": [...], "fields": [...], "products": [...]} (each list may be
// null or missing). The error is a Russian description of the first bad record.
std::expected<std::vector<SyncRow>, std::string> ParseBatch(const nlohmann::ordered_json& batch);

// The list member name of a kind in batches: "groups", "fields", "products".
const char* BatchMember(RowKind kind);

}  // namespace vemra::server
