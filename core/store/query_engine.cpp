// The group cache and the query engine: a loaded group is filtered, sorted and paged in memory.

#include "core/store/query_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

#include "core/fields/fields.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

const Field* columnByKey(const std::vector<Field>& columns, std::string_view key) {
  for (const auto& c : columns) {
    if (c.Key == key) return &c;
  }
  return nullptr;
}

// One row's position in a sort: rows with a value before rows without; then by num or str.
struct sortKey {
  const row* r;
  bool empty;
  double num;
  std::string_view str;  // points into the row, or into the key's own storage
  size_t order;          // position before sorting, which makes any sort stable
};

struct sortKeys {
  std::vector<sortKey> keys;
  std::vector<std::string> texts;  // formatted values that the row does not hold itself
};

sortKeys makeKeys(const std::vector<const row*>& rows, const Field& column) {
  bool numeric = column.Type == field_type::Number || column.Type == field_type::Bool;
  bool byName = column.Key == NameKey;
  sortKeys out;
  out.keys.reserve(rows.size());
  if (!byName && !numeric) out.texts.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const row* r = rows[i];
    sortKey k{r, true, 0, {}, i};
    if (byName) {
      k.empty = r->Name.empty();
      k.str = r->lc;
    } else if (const AttrValue* v = r->Attrs.find(column.Key)) {
      const auto* s = std::get_if<std::string>(v);
      if (IsAbsent(*v) || (s && s->empty())) {
        // no usable value
      } else if (!numeric) {
        out.texts.push_back(text::ToLower(FormatValue(*v)));
        k.empty = false;
      } else if (const auto* d = std::get_if<double>(v)) {
        k.empty = false;
        k.num = *d;
      } else if (const auto* b = std::get_if<bool>(v)) {
        k.empty = false;
        k.num = *b ? 1 : 0;
      }
    }
    out.keys.push_back(k);
  }
  // The texts vector is final now, so views into it stay valid.
  if (!byName && !numeric) {
    size_t t = 0;
    for (auto& k : out.keys) {
      if (!k.empty) k.str = out.texts[t++];
    }
  }
  return out;
}

// A strict total order: equal sort values fall back to the previous position.
auto keyOrder(bool numeric, bool descending) {
  return [numeric, descending](const sortKey& a, const sortKey& b) {
    if (a.empty != b.empty) return !a.empty;
    if (!a.empty) {
      if (numeric) {
        if (a.num != b.num) return descending ? a.num > b.num : a.num < b.num;
      } else {
        int c = a.str.compare(b.str);
        if (c != 0) return descending ? c > 0 : c < 0;
      }
    }
    return a.order < b.order;
  };
}

bool isNumeric(const Field& column) {
  return column.Key != NameKey && (column.Type == field_type::Number || column.Type == field_type::Bool);
}

Product copyOut(const row& r) { return Product{r.ID, r.UID, r.Name, r.Attrs}; }

}  // namespace

const AttrValue* row::valuePtr(std::string_view key, AttrValue& scratch) const {
  if (key == NameKey) {
    if (Name.empty()) return nullptr;
    scratch = Name;
    return &scratch;
  }
  return Attrs.find(key);
}

AttrValue row::Value(std::string_view key) const {
  AttrValue scratch;
  const AttrValue* v = valuePtr(key, scratch);
  return v ? *v : AttrValue{};
}

std::function<bool(const row&)> matcher(std::string_view filterValue, const Field& column) {
  std::string_view value = text::TrimSpace(filterValue);
  if (column.Key == NameKey) {
    return [needle = text::ToLower(value)](const row& r) { return contains(r.lc, needle); };
  }
  if (column.Type == field_type::Number) {
    auto [n, ok] = parseNum(value);
    if (!ok) return [](const row&) { return false; };
    return [n, key = column.Key](const row& r) {
      const AttrValue* v = r.Attrs.find(key);
      const double* d = v ? std::get_if<double>(v) : nullptr;
      return d && *d == n;
    };
  }
  if (column.Type == field_type::Bool) {
    return [want = isTrue(value), key = column.Key](const row& r) {
      const AttrValue* v = r.Attrs.find(key);
      const bool* b = v ? std::get_if<bool>(v) : nullptr;
      return (b ? *b : false) == want;
    };
  }
  return [needle = text::ToLower(value), key = column.Key](const row& r) {
    const AttrValue* v = r.Attrs.find(key);
    if (!v) return false;
    if (const auto* s = std::get_if<std::string>(v)) return contains(text::ToLower(*s), needle);
    return contains(text::ToLower(FormatValue(*v)), needle);
  };
}

void sortRows(std::vector<const row*>& rows, bool descending, const Field& column) {
  sortRowsPage(rows, descending, column, 0, rows.size());
}

void sortRowsPage(std::vector<const row*>& rows, bool descending, const Field& column, size_t lo, size_t hi) {
  hi = std::min(hi, rows.size());
  if (lo >= hi) return;
  sortKeys k = makeKeys(rows, column);
  auto less = keyOrder(isNumeric(column), descending);
  auto& keys = k.keys;
  if (lo == 0 && hi == keys.size()) {
    std::sort(keys.begin(), keys.end(), less);  // the order field makes this stable
  } else {
    // Bring the rows of [lo, hi) into place without ordering the rest.
    if (lo > 0) std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(lo), keys.end(), less);
    std::partial_sort(keys.begin() + static_cast<ptrdiff_t>(lo), keys.begin() + static_cast<ptrdiff_t>(hi),
                      keys.end(), less);
  }
  for (size_t i = 0; i < keys.size(); ++i) rows[i] = keys[i].r;
}

FindResult runQuery(const groupRows& rows, const Query& query, const std::vector<Field>& columns) {
  std::string searchLower = text::ToLower(query.Search);
  std::vector<std::string_view> words = text::Fields(searchLower);

  std::function<bool(const row&)> filter;
  if (const Field* fc = columnByKey(columns, query.FilterKey); fc && !text::TrimSpace(query.FilterVal).empty()) {
    filter = matcher(query.FilterVal, *fc);
  }
  const Field* sortColumn = columnByKey(columns, query.SortKey);

  size_t offset = static_cast<size_t>(std::max<int64_t>(query.Offset, 0));
  size_t limit = static_cast<size_t>(std::max<int64_t>(query.Limit, 0));
  FindResult result;

  if (words.empty() && !filter && !sortColumn) {  // every row, newest first: no need to collect
    size_t total = rows.size();
    size_t lo = std::min(total, offset), hi = std::min(total, offset + std::min(limit, total));
    result.Total = static_cast<int64_t>(total);
    result.Page.reserve(hi - lo);
    for (size_t i = lo; i < hi; ++i) result.Page.push_back(copyOut(*rows[i]));
    return result;
  }

  std::vector<const row*> matches;
  matches.reserve(words.empty() && !filter ? rows.size() : 1024);
  for (const auto& r : rows) {
    bool ok = true;
    for (std::string_view w : words) {
      if (!contains(r->lc, w)) {
        ok = false;
        break;
      }
    }
    if (ok && filter && !filter(*r)) ok = false;
    if (ok) matches.push_back(r.get());
  }

  size_t total = matches.size();
  size_t lo = std::min(total, offset), hi = std::min(total, offset + std::min(limit, total));
  if (sortColumn) sortRowsPage(matches, query.Desc, *sortColumn, lo, hi);
  result.Total = static_cast<int64_t>(total);
  result.Page.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) result.Page.push_back(copyOut(*matches[i]));
  return result;
}

Result<groupRows*> Store::groupLocked(int64_t groupID) {
  if (auto it = cache_.find(groupID); it != cache_.end()) return &it->second;
  auto st = db_->prepare("SELECT id, uid, name, attrs FROM products WHERE group_id=? AND deleted=0 ORDER BY id DESC");
  if (!st) return std::unexpected(st.error());
  st->bindAll(groupID);
  groupRows rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto r = std::make_unique<row>();
    r->ID = st->i64(0);
    r->UID = st->text(1);
    r->Name = st->text(2);
    r->lc = text::ToLower(r->Name);
    if (auto attrs = decodeAttrs(st->text(3))) r->Attrs = std::move(*attrs);
    rows.push_back(std::move(r));
  }
  return &(cache_[groupID] = std::move(rows));
}

Result<FindResult> Store::Find(const Query& query, const std::vector<Field>& columns) {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto rows = groupLocked(query.GroupID);
  if (!rows) return std::unexpected(rows.error());
  FindResult result = runQuery(**rows, query, columns);
  result.Elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

}  // namespace vemra
