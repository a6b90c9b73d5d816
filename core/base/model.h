#pragma once
// The records of a catalogue: groups, columns, products and queries.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vemra {

// A JSON value other than a text, number or boolean that arrived from outside (a list or an
// object); kept as its JSON text so it can be shown and written back unchanged.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// One attribute value: absent (std::monostate), a text, a number, a boolean or raw JSON.
using AttrValue = std::variant<std::monostate, std::string, double, bool, RawJson>;

inline bool IsAbsent(const AttrValue& v) { return std::holds_alternative<std::monostate>(v); }

// A product's column values, column key to value. Kept as a small sorted vector: products have a
// handful of attributes.
class AttrMap {
 public:
  using Entry = std::pair<std::string, AttrValue>;

  AttrMap() = default;
  AttrMap(std::initializer_list<Entry> entries);

  // The value under key, or null.
  const AttrValue* find(std::string_view key) const;
  // Sets key to value; an absent value removes the key.
  void set(std::string_view key, AttrValue value);
  void erase(std::string_view key);
  // The same map without absent values.
  AttrMap withoutAbsent() const;

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  // A map of these entries in any order, the last of a repeated key winning; holds exactly as
  // much memory as the entries need.
  static AttrMap fromEntries(std::vector<Entry>&& entries);

  bool operator==(const AttrMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

namespace field_type {
inline constexpr std::string_view Text = "text";
inline constexpr std::string_view Number = "number";
inline constexpr std::string_view Bool = "bool";
inline constexpr std::string_view Select = "select";
inline constexpr std::string_view Date = "date";
}  // namespace field_type

// A column type code; unknown codes (from the cloud) are kept and treated as text.
using FieldType = std::string;

struct Group {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string Preset;
  int64_t Count = 0;
};

struct Field {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Key;
  std::string Title;
  FieldType Type;
  std::string Unit;
  bool Required = false;
  bool System = false;
  std::vector<std::string> Options;
  std::string Parser;
  int64_t Sort = 0;
};

// The key of the column that holds a product's name rather than an attribute.
inline constexpr std::string_view NameKey = "name";

struct Product {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  AttrMap Attrs;

  // The value shown in the column with this key: the name (absent when empty) for "name",
  // otherwise the attribute or absent.
  AttrValue Value(std::string_view key) const;
};

struct Query {
  int64_t GroupID = 0;
  std::string Search{};
  std::string FilterKey{};
  std::string FilterVal{};
  std::string SortKey{};
  bool Desc = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct FindResult {
  std::vector<Product> Page;
  int64_t Total = 0;
  std::chrono::nanoseconds Elapsed{0};
  // Read from the file while the group's cache is being read: the same page, and the same query
  // asked again once the cache is ready (Store::WaitUntilCached) answers from it.
  bool FromFile = false;
};

}  // namespace vemra
