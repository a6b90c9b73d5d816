/*
 * Keeps attributes as a vector of entries sorted by key, so a lookup is a binary search, and reads
 * a product's name as if it were one more attribute. The order has to hold after every change,
 * since the searches rely on it.
 */
#include "core/store/model.h"

#include <algorithm>

namespace vemra {
namespace {

auto keyLess = [](const AttrMap::Entry& e, std::string_view key) { return e.first < key; };

}  // namespace

// Goes through set, so the entries may come in any order, and of a repeated key the last one
// counts.
AttrMap::AttrMap(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

const AttrValue* AttrMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

// Setting an absent value removes the key. A new key goes in at the position found: "b" lands
// between "a" and "c".
void AttrMap::set(std::string_view key, AttrValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
  bool found = it != entries_.end() && it->first == key;
  if (IsAbsent(value)) {
    if (found) entries_.erase(it);
    return;
  }
  if (found) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::string(key), std::move(value));
  }
}

void AttrMap::erase(std::string_view key) { set(key, std::monostate{}); }

AttrMap AttrMap::withoutAbsent() const {
  AttrMap out;
  out.entries_.reserve(entries_.size());
  for (const auto& e : entries_) {
    if (!IsAbsent(e.second)) out.entries_.push_back(e);
  }
  return out;
}

void AttrMap::appendSorted(std::string key, AttrValue value) {
  if (!entries_.empty() && !(entries_.back().first < key)) {
    set(key, std::move(value));  // out of order or a repeated key: fall back to the general path
    return;
  }
  if (!IsAbsent(value)) entries_.emplace_back(std::move(key), std::move(value));
}

// An empty name reads as absent, like a missing attribute.
AttrValue Product::Value(std::string_view key) const {
  if (key == NameKey) {
    if (Name.empty()) return std::monostate{};
    return Name;
  }
  const AttrValue* v = Attrs.find(key);
  return v ? *v : AttrValue{};
}

}  // namespace vemra
