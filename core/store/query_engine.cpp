// The group cache and the query engine: a loaded group is filtered, sorted and paged in memory.

#include "core/store/query_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "core/fields/fields.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {
namespace {

constexpr size_t maxCachedOrders = 4;

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;  // an empty view may have no data at all
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

const Field* columnByKey(const std::vector<Field>& columns, std::string_view key) {
  for (const auto& c : columns) {
    if (c.Key == key) return &c;
  }
  return nullptr;
}

bool isNumeric(const Field& column) {
  return column.Key != NameKey && (column.Type == field_type::Number || column.Type == field_type::Bool);
}

// One row's position in a sort: rows with a value before rows without; then by num or str.
struct sortKey {
  const row* r;
  bool empty;
  double num;
  std::string_view str;  // points into the row, or into the keys' own storage
  // The first 16 bytes of str as two big-endian numbers: most comparisons end there, without
  // reaching into the row (names share long starts, such as a brand written in Cyrillic).
  uint64_t prefix[2];
  uint32_t order;  // position before sorting, which makes the sort stable
};

uint64_t bytePrefix(std::string_view s, size_t from) {
  uint64_t p = 0;
  for (size_t i = from; i < from + 8; ++i) p = (p << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return p;
}

struct sortKeys {
  std::vector<sortKey> keys;
  std::vector<std::string> texts;  // formatted values that the row does not hold itself
};

sortKeys makeKeys(const std::vector<const row*>& rows, const Field& column) {
  bool numeric = isNumeric(column);
  bool byName = column.Key == NameKey;
  sortKeys out;
  out.keys.reserve(rows.size());
  std::vector<uint32_t> textOf;  // index into texts per key, filled only for text columns
  for (size_t i = 0; i < rows.size(); ++i) {
    const row* r = rows[i];
    sortKey k{r, true, 0, {}, {0, 0}, static_cast<uint32_t>(i)};
    if (byName) {
      k.empty = r->Name.empty();
      k.str = r->lc;
    } else if (const AttrValue* v = r->Attrs.find(column.Key)) {
      const auto* s = std::get_if<std::string>(v);
      if (s && s->empty()) {
        // the empty text counts as no value
      } else if (!numeric) {
        k.empty = false;
        out.texts.push_back(text::ToLower(FormatValue(*v)));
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
  if (!byName && !numeric) {  // texts is complete now, so views into it stay valid
    size_t t = 0;
    for (auto& k : out.keys) {
      if (!k.empty) k.str = out.texts[t++];
    }
  }
  if (!numeric) {
    for (auto& k : out.keys) {
      k.prefix[0] = bytePrefix(k.str, 0);
      k.prefix[1] = bytePrefix(k.str, 8);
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
      } else if (a.prefix[0] != b.prefix[0]) {
        return descending ? a.prefix[0] > b.prefix[0] : a.prefix[0] < b.prefix[0];  // as comparing bytes
      } else if (a.prefix[1] != b.prefix[1]) {
        return descending ? a.prefix[1] > b.prefix[1] : a.prefix[1] < b.prefix[1];
      } else {
        int c = a.str.compare(b.str);
        if (c != 0) return descending ? c > 0 : c < 0;
      }
    }
    return a.order < b.order;
  };
}

// The group's rows in display order for this sort: the cached order, or one made now when this
// sort was asked for before since the last change; null for the first asking (see askedOnce).
const std::vector<uint32_t>* orderFor(groupRows& group, const Field& column, bool desc) {
  bool numeric = isNumeric(column);
  auto same = [&](const groupRows::sortOrder& o) { return o.key == column.Key && o.numeric == numeric && o.desc == desc; };
  for (const auto& o : group.orders) {
    if (same(o)) return &o.positions;
  }
  if (std::none_of(group.askedOnce.begin(), group.askedOnce.end(), same)) {
    group.askedOnce.push_back(groupRows::sortOrder{column.Key, numeric, desc, {}});
    return nullptr;
  }
  std::vector<const row*> newestFirst;
  newestFirst.reserve(group.rows.size());
  for (auto it = group.rows.rbegin(); it != group.rows.rend(); ++it) newestFirst.push_back(&*it);
  sortRows(newestFirst, desc, column);

  if (group.orders.size() >= maxCachedOrders) group.orders.erase(group.orders.begin());
  auto& o = group.orders.emplace_back(groupRows::sortOrder{column.Key, numeric, desc, {}});
  o.positions.reserve(newestFirst.size());
  const row* base = group.rows.data();
  for (const row* r : newestFirst) o.positions.push_back(static_cast<uint32_t>(r - base));
  return &o.positions;
}

Product copyOut(const row& r) { return Product{r.ID, std::string(r.UID), std::string(r.Name), r.Attrs}; }

struct searchWord {
  std::string_view text;
  uint64_t pairs;
};

}  // namespace

uint64_t bytePairs(std::string_view s) {
  uint64_t bits = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    auto a = static_cast<unsigned char>(s[i - 1]), b = static_cast<unsigned char>(s[i]);
    bits |= uint64_t{1} << ((a * 31u + b) & 63u);
  }
  return bits;
}

std::string_view textArena::keep(std::string_view s) {
  constexpr size_t chunkSize = size_t{1} << 20;
  if (s.empty()) return {};
  if (size_ - used_ < s.size()) {
    size_ = std::max(chunkSize, s.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  std::memcpy(at, s.data(), s.size());
  used_ += s.size();
  return {at, s.size()};
}

void groupRows::setName(row& r, std::string_view name, std::string_view lc) {
  r.Name = texts.keep(name);
  // Every writer stores the lower-cased name beside the name; it is only worked out again when
  // missing.
  if (lc.empty() && !name.empty()) {
    r.lc = texts.keep(text::ToLower(name));
  } else {
    r.lc = lc == name ? r.Name : texts.keep(lc);  // names without capitals are kept once
  }
  r.pairs = bytePairs(r.lc);
}

AttrValue row::Value(std::string_view key) const {
  if (key == NameKey) {
    if (Name.empty()) return std::monostate{};
    return std::string(Name);
  }
  const AttrValue* v = Attrs.find(key);
  return v ? *v : AttrValue{};
}

const std::vector<uint64_t>& groupRows::namePairs() {
  if (pairIndex.size() != rows.size()) {
    pairIndex.clear();
    pairIndex.reserve(rows.size());
    for (const auto& r : rows) pairIndex.push_back(r.pairs);
  }
  return pairIndex;
}

std::vector<uint8_t> groupRows::rowsWithWords(const std::vector<std::string_view>& words) {
  if (searchStarts.size() != rows.size() + 1) {
    size_t bytes = 0;
    for (const auto& r : rows) bytes += r.lc.size() + 1;
    searchText.clear();
    searchText.reserve(bytes);
    searchStarts.clear();
    searchStarts.reserve(rows.size() + 1);
    for (const auto& r : rows) {
      searchStarts.push_back(searchText.size());
      searchText += r.lc;
      searchText += '\n';  // a match running into the next name is told apart by its end
    }
    searchStarts.push_back(searchText.size());
  }
  // found[i] counts the words found so far in row i, each looked for only in rows holding all
  // the words before it.
  std::vector<uint8_t> found(rows.size(), 0);
  const char* text = searchText.data();
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    // Made once per word: the scan starts again after every name that has the word.
    std::boyer_moore_horspool_searcher search(w.begin(), w.end());
    const char* end = text + searchText.size();
    size_t pos = 0, i = 0;
    while (pos < searchText.size()) {
      const char* hit = std::search(text + pos, end, search);
      if (hit == end) break;
      size_t at = static_cast<size_t>(hit - text);
      i = static_cast<size_t>(std::upper_bound(searchStarts.begin() + static_cast<ptrdiff_t>(i), searchStarts.end(), at) -
                              searchStarts.begin()) - 1;
      if (at + w.size() < searchStarts[i + 1]) {  // inside the name, before its newline
        if (found[i] == k) found[i] = static_cast<uint8_t>(k + 1);
        pos = searchStarts[i + 1];  // the rest of this name can't matter
      } else {
        pos = at + 1;
      }
    }
  }
  return found;
}

row* groupRows::find(int64_t id) {
  // Ids ascend with the position, so a binary search finds the row.
  auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const row& r, int64_t v) { return r.ID < v; });
  if (it != rows.end() && it->ID == id) return &*it;
  for (auto& r : rows) {  // a file may hold ids out of order; fall back to a walk
    if (r.ID == id) return &r;
  }
  return nullptr;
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
  // Values repeat a lot (a few brands over thousands of products): each distinct text is lower-cased
  // and searched once per query.
  struct textMatch {
    std::string needle;
    std::string key;
    std::string lower;
    std::unordered_map<std::string, bool> seen;
    bool operator()(const row& r) {
      const AttrValue* v = r.Attrs.find(key);
      if (!v) return false;
      const auto* s = std::get_if<std::string>(v);
      std::string formatted = s ? std::string() : FormatValue(*v);
      const std::string& text = s ? *s : formatted;
      if (auto it = seen.find(text); it != seen.end()) return it->second;
      text::ToLowerInto(text, lower);
      bool hit = contains(lower, needle);
      if (seen.size() < 4096) seen.emplace(text, hit);
      return hit;
    }
  };
  return textMatch{text::ToLower(value), column.Key, {}, {}};
}

void sortRows(std::vector<const row*>& rows, bool descending, const Field& column) {
  sortKeys k = makeKeys(rows, column);
  std::sort(k.keys.begin(), k.keys.end(), keyOrder(isNumeric(column), descending));  // stable by `order`
  for (size_t i = 0; i < k.keys.size(); ++i) rows[i] = k.keys[i].r;
}

void sortRowsPage(std::vector<const row*>& rows, bool descending, const Field& column, size_t lo, size_t hi) {
  hi = std::min(hi, rows.size());
  if (lo >= hi) return;
  sortKeys k = makeKeys(rows, column);
  auto less = keyOrder(isNumeric(column), descending);
  auto& keys = k.keys;
  // Rows before lo only need to be before it; [lo, hi) is then put in order.
  if (lo > 0) std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(lo), keys.end(), less);
  std::partial_sort(keys.begin() + static_cast<ptrdiff_t>(lo), keys.begin() + static_cast<ptrdiff_t>(hi), keys.end(),
                    less);
  for (size_t i = lo; i < hi; ++i) rows[i] = keys[i].r;
}

FindResult runQuery(groupRows& group, const Query& query, const std::vector<Field>& columns) {
  std::string searchLower = text::ToLower(query.Search);
  std::vector<searchWord> words;
  for (std::string_view w : text::Fields(searchLower)) words.push_back({w, bytePairs(w)});

  std::function<bool(const row&)> filter;
  if (const Field* fc = columnByKey(columns, query.FilterKey); fc && !text::TrimSpace(query.FilterVal).empty()) {
    filter = matcher(query.FilterVal, *fc);
  }
  const Field* sortColumn = columnByKey(columns, query.SortKey);

  uint64_t allPairs = 0;
  for (const auto& w : words) allPairs |= w.pairs;
  const std::vector<uint64_t>* pairs = words.empty() ? nullptr : &group.namePairs();
  // A word that many names have passes most fingerprints: then one scan over all names at once
  // is faster than a look into each passing row.
  std::vector<uint8_t> wordsFound;
  if (pairs && words.size() < 256) {
    size_t passing = 0;
    for (uint64_t p : *pairs) passing += (p & allPairs) == allPairs;
    if (passing > pairs->size() / 16) {
      std::vector<std::string_view> texts;
      for (const auto& w : words) texts.push_back(w.text);
      wordsFound = group.rowsWithWords(texts);
    }
  }
  auto matches = [&](size_t i) {
    const row& r = group.rows[i];
    if (!wordsFound.empty()) {
      if (wordsFound[i] != words.size()) return false;
    } else if (pairs) {
      if (((*pairs)[i] & allPairs) != allPairs) return false;  // most rows end here
      for (const auto& w : words) {
        if (!contains(r.lc, w.text)) return false;
      }
    }
    return !filter || filter(r);
  };

  const auto& rows = group.rows;
  size_t n = rows.size();
  size_t offset = static_cast<size_t>(std::max<int64_t>(query.Offset, 0));
  size_t limit = static_cast<size_t>(std::max<int64_t>(query.Limit, 0));
  bool everyRow = words.empty() && !filter;

  // Positions of the matching rows in display order; for every row nothing needs collecting.
  std::vector<uint32_t> hits;
  const std::vector<uint32_t>* order = sortColumn ? orderFor(group, *sortColumn, query.Desc) : nullptr;

  if (sortColumn && !order) {  // the first query of this sort: only its page is put in order
    std::vector<const row*> found;
    found.reserve(everyRow ? n : 1024);
    for (size_t i = n; i-- > 0;) {
      if (everyRow || matches(i)) found.push_back(&rows[i]);
    }
    size_t total = found.size();
    size_t lo = std::min(total, offset);
    size_t hi = lo + std::min(limit, total - lo);
    sortRowsPage(found, query.Desc, *sortColumn, lo, hi);
    FindResult result;
    result.Total = static_cast<int64_t>(total);
    result.Page.reserve(hi - lo);
    for (size_t i = lo; i < hi; ++i) result.Page.push_back(copyOut(*found[i]));
    return result;
  }
  if (!everyRow) {
    if (order) {
      for (uint32_t p : *order) {
        if (matches(p)) hits.push_back(p);
      }
    } else {
      for (size_t i = n; i-- > 0;) {
        if (matches(i)) hits.push_back(static_cast<uint32_t>(i));
      }
    }
  }

  size_t total = everyRow ? n : hits.size();
  size_t lo = std::min(total, offset);
  size_t hi = lo + std::min(limit, total - lo);
  auto positionAt = [&](size_t i) -> size_t {
    if (!everyRow) return hits[i];
    return order ? (*order)[i] : n - 1 - i;
  };

  FindResult result;
  result.Total = static_cast<int64_t>(total);
  result.Page.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) result.Page.push_back(copyOut(rows[positionAt(i)]));
  return result;
}

Result<groupRows*> Store::groupLocked(int64_t groupID) {
  if (auto it = cache_.find(groupID); it != cache_.end()) return &it->second;
  // The rows are read on a read-only connection of the load's own, so the statements of other
  // threads (the window's) go on meanwhile on the catalogue's connection instead of waiting for the
  // whole load. Every writer of products holds mu_, as the load does, so the snapshot read is the
  // catalogue as the cache must show it.
  if (!db_->isOpen()) return std::unexpected(sqlite::Connection::closedError());
  std::unique_ptr<sqlite::Connection> reader;
  if (auto opened = sqlite::Connection::openReader(path_)) reader = std::move(*opened);
  sqlite::Connection& conn = reader ? *reader : *db_;

  groupRows group;
  // Sized up front: growing a vector of 50 000 rows step by step costs more than counting them;
  // with room to spare, so the first inserts after a load append instead of moving every row.
  auto count = conn.queryInt("SELECT COUNT(*) FROM products WHERE group_id=? AND deleted=0", groupID);
  if (!count) return std::unexpected(count.error());
  group.rows.reserve(static_cast<size_t>(*count) + static_cast<size_t>(*count) / 16 + 64);

  auto st = conn.prepare(
      "SELECT id, uid, name, name_lc, attrs FROM products WHERE group_id=? AND deleted=0 ORDER BY id");
  if (!st) return std::unexpected(st.error());
  st->bindAll(groupID);
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    row& r = group.rows.emplace_back();
    r.ID = st->i64(0);
    group.setUID(r, st->text(1));
    group.setName(r, st->text(2), st->text(3));
    if (auto attrs = decodeAttrs(st->text(4))) r.Attrs = std::move(*attrs);
  }
  return &(cache_[groupID] = std::move(group));
}

bool Store::ChangedElsewhere() {
  std::lock_guard lock(mu_);
  return changedElsewhereLocked();
}

bool Store::changedElsewhereLocked() {
  auto version = db_->queryInt("PRAGMA data_version");
  if (!version) return false;  // closed: nothing to read anew
  bool changed = dataVersion_ >= 0 && *version != dataVersion_;
  dataVersion_ = *version;
  if (changed) cache_.clear();
  return changed;
}

Result<FindResult> Store::Find(const Query& query, const std::vector<Field>& columns) {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  changedElsewhereLocked();
  auto group = groupLocked(query.GroupID);
  if (!group) return std::unexpected(group.error());
  FindResult result = runQuery(**group, query, columns);
  result.Elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

}  // namespace vemra
