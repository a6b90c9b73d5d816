/*
 * Keeps a product's attributes in a vector sorted by key, which lookups search by halves. The
 * constructor and erase go through set, which holds the order, the single entry per key and the
 * absence of empty values; fromEntries sets up the same rules for a whole batch at once.
 * Product::Value reads through find, except for the name.
 */
#include "core/base/model.h"

#include <algorithm>

namespace vemra {
namespace {

auto keyLess = [](const AttrMap::Entry& e, std::string_view key) { return e.first < key; };

}  // namespace

AttrMap::AttrMap(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

const AttrValue* AttrMap::find(std::string_view key) const {
  // Gives the first entry whose key is not less than the wanted one, which may be a different key
  // or the end, hence the check below.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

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
    // The search position is where the key belongs, so inserting there keeps the order.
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

AttrMap AttrMap::fromEntries(std::vector<Entry>&& entries) {
  AttrMap out;
  bool ordered = true;  // strictly ascending keys, nothing absent: the common case, taken as it is
  for (size_t i = 0; i < entries.size() && ordered; ++i) {
    ordered = !IsAbsent(entries[i].second) && (i == 0 || entries[i - 1].first < entries[i].first);
  }
  if (ordered) {
    out.entries_ = std::move(entries);
    return out;
  }
  // An insertion sort keeps repeated keys in their order (the last one wins) and allocates nothing.
  for (size_t i = 1; i < entries.size(); ++i) {
    // The strict comparison stops at an equal key, so repeats never swap places.
    for (size_t j = i; j > 0 && entries[j].first < entries[j - 1].first; --j) std::swap(entries[j], entries[j - 1]);
  }
  size_t keep = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool lastOfKey = i + 1 == entries.size() || entries[i + 1].first != entries[i].first;
    // For b=1, a=2, b=3 the sorted order is a=2, b=1, b=3, and b=1 is skipped. If the last value
    // of a key is absent, the key goes entirely.
    if (!lastOfKey || IsAbsent(entries[i].second)) continue;
    if (keep != i) entries[keep] = std::move(entries[i]);
    ++keep;
  }
  entries.resize(keep);
  out.entries_ = std::move(entries);
  return out;
}

AttrValue Product::Value(std::string_view key) const {
  // An attribute stored under the name key is never looked at.
  if (key == NameKey) {
    if (Name.empty()) return std::monostate{};
    return Name;
  }
  const AttrValue* v = Attrs.find(key);
  return v ? *v : AttrValue{};
}

}  // namespace vemra
