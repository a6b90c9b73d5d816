// The group cache and the query engine: a loaded group is filtered, sorted and paged in memory.

#include "core/store/query_engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/fields/fields.h"
#include "core/parse/brand_dictionary.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {
namespace {

constexpr size_t maxCachedOrders = 4;

// A load writes tens of megabytes of fresh memory, and each first touch of a 4 KiB page is a fault
// that costs more than the bytes written to it. Whole 2 MiB blocks inside [p, p + bytes) are
// asked to come as huge pages: one fault each.
constexpr uintptr_t hugePage = uintptr_t{2} << 20;
void adviseHugePages(const void* p, size_t bytes) {
  auto begin = (reinterpret_cast<uintptr_t>(p) + hugePage - 1) & ~(hugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(hugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
}

// Memory about to be written whole is mapped in by one call instead of a fault per page; a kernel
// without the call leaves it to the faults.
void populate(const void* p, size_t bytes) {
  constexpr uintptr_t page = 4096;
  auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

template <class T>
void reserveLarge(std::vector<T>& v, size_t n) {
  v.reserve(n);
  adviseHugePages(v.data(), v.capacity() * sizeof(T));
  populate(v.data(), v.capacity() * sizeof(T));
}

// A word looked for in many short texts: memchr finds one of its less common bytes, memcmp
// checks the rest. glibc's memmem sets up a table on every call, which costs more than the search
// itself in a name a few dozen bytes long.
class wordFinder {
 public:
  explicit wordFinder(std::string_view word) : word_(word), anchor_(anchorOf(word)) {}

  bool isIn(std::string_view text) const { return in(text.data(), text.data() + text.size()) != nullptr; }

  // The first place of the (non-empty) word in [from, end), or nullptr.
  const char* in(const char* from, const char* end) const {
    const size_t m = word_.size();
    if (static_cast<size_t>(end - from) < m) return nullptr;
    const char* p = from + anchor_;
    const char* last = end - m + anchor_;  // the last place the anchor byte can take
    while (p <= last) {
      p = static_cast<const char*>(memchr(p, word_[anchor_], static_cast<size_t>(last - p) + 1));
      if (!p) return nullptr;
      if (memcmp(p - anchor_, word_.data(), m) == 0) return p - anchor_;
      ++p;
    }
    return nullptr;
  }

 private:
  // Spaces, digits and the lead bytes of Cyrillic letters are in most names; any other byte of
  // the word stops memchr less often.
  static size_t anchorOf(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      auto c = static_cast<unsigned char>(word[i]);
      if (c != 0xD0 && c != 0xD1 && c != ' ' && (c < '0' || c > '9')) return i;
    }
    return 0;
  }

  std::string_view word_;
  size_t anchor_;
};

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;  // an empty view may have no data at all
  return wordFinder(needle).isIn(haystack);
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
  uint32_t pos;  // the row's position in the group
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

// Makes each row's sort key as it is asked for. An attribute's text is formatted and lower-cased
// once per distinct stored value and kept here, so the keys' views stay valid as long as this.
class keyMaker {
 public:
  keyMaker(const groupRows& group, const Field& column)
      : group_(group),
        key_(column.Key),
        numeric_(isNumeric(column)),
        byName_(column.Key == NameKey),
        col_(byName_ ? nullptr : group.column(column.Key)) {}

  sortKey operator()(uint32_t pos, uint32_t order) {
    sortKey k{pos, true, 0, {}, {0, 0}, order};
    if (byName_) {
      const row& r = group_.rows[pos];
      k.empty = r.Name.empty();
      k.str = r.lc;
    } else {
      cell c = group_.cellAt(pos, key_, col_);
      if (c.kind == cellKind::absent || (c.kind == cellKind::text && c.bits == 0)) {
        // no value; the empty text counts as none
      } else if (!numeric_) {
        k.empty = false;
        k.str = lowered(c);
      } else if (c.kind == cellKind::number) {
        k.empty = false;
        k.num = std::bit_cast<double>(c.bits);
      } else if (c.kind == cellKind::yes || c.kind == cellKind::no) {
        k.empty = false;
        k.num = c.kind == cellKind::yes ? 1 : 0;
      }
    }
    if (!numeric_) {
      k.prefix[0] = bytePrefix(k.str, 0);
      k.prefix[1] = bytePrefix(k.str, 8);
    }
    return k;
  }

 private:
  std::string_view lowered(cell c) {
    auto make = [&] { return texts_.keep(text::ToLower(FormatValue(groupRows::valueOf(c)))); };
    if (c.kind == cellKind::yes || c.kind == cellKind::no) return make();
    auto& seen = c.kind == cellKind::number ? numbers_ : stored_;
    auto [it, fresh] = seen.try_emplace(c.bits);
    if (fresh) it->second = make();
    return it->second;
  }

  const groupRows& group_;
  std::string key_;
  bool numeric_, byName_;
  const attrColumn* col_;
  textArena texts_;
  std::unordered_map<uint64_t, std::string_view> stored_, numbers_;  // by text address, by a number's bits
};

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

// A double as an unsigned number in the same order (finite values; -0 counts as 0, as it
// compares equal to it).
uint64_t orderedBits(double d) {
  if (d == 0) d = 0;
  auto bits = std::bit_cast<uint64_t>(d);
  return bits & (uint64_t{1} << 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// Sorts stably: rows with a value first (ascending or descending), rows without one last, equal
// keys in their previous order. The same order as keyOrder gives, made without comparing rows
// one against another by their texts: numbers become (ordered bits, place) pairs sorted at once;
// texts are ranked once per distinct text, then rows are put in rank order by counting.
void sortPositions(const groupRows& group, std::vector<uint32_t>& positions, bool descending, const Field& column) {
  size_t n = positions.size();
  bool byName = column.Key == NameKey;
  const attrColumn* col = byName ? nullptr : group.column(column.Key);
  auto cellOf = [&](uint32_t pos) { return group.cellAt(pos, column.Key, col); };
  auto noValue = [](cell c) { return c.kind == cellKind::absent || (c.kind == cellKind::text && c.bits == 0); };
  std::vector<uint32_t> without;  // places of rows without a value, in order
  std::vector<uint32_t> sorted;
  sorted.reserve(n);

  if (isNumeric(column)) {
    std::vector<std::pair<uint64_t, uint32_t>> keys;
    keys.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      cell c = cellOf(positions[i]);
      double v = 0;
      if (c.kind == cellKind::number) v = std::bit_cast<double>(c.bits);
      else if (c.kind == cellKind::yes) v = 1;
      else if (c.kind != cellKind::no) {  // texts and raw JSON have no number: no value
        without.push_back(i);
        continue;
      }
      uint64_t k = orderedBits(v);
      keys.emplace_back(descending ? ~k : k, i);
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& [k, i] : keys) sorted.push_back(positions[i]);
  } else {
    // Each row's text as a distinct-text id: the lower case of a name is kept with it; an
    // attribute is formatted and lower-cased once per distinct stored value.
    textArena lowered;
    std::unordered_map<std::string_view, uint32_t> idOfText;
    std::unordered_map<uint64_t, uint32_t> idOfStored, idOfNumber;  // by a stored text's address, a number's bits
    std::vector<std::string_view> distinct;
    std::vector<uint32_t> ids(n, UINT32_MAX);
    auto idOf = [&](std::string_view text) {
      auto [it, made] = idOfText.try_emplace(text, static_cast<uint32_t>(distinct.size()));
      if (made) distinct.push_back(text);
      return it->second;
    };
    for (uint32_t i = 0; i < n; ++i) {
      if (byName) {
        const row& r = group.rows[positions[i]];
        if (!r.Name.empty()) ids[i] = idOf(r.lc);
        continue;
      }
      cell c = cellOf(positions[i]);
      if (noValue(c)) continue;
      auto lower = [&] { return idOf(lowered.keep(text::ToLower(FormatValue(groupRows::valueOf(c))))); };
      if (c.kind == cellKind::yes || c.kind == cellKind::no) {
        ids[i] = lower();
        continue;
      }
      auto& seen = c.kind == cellKind::number ? idOfNumber : idOfStored;
      auto [it, made] = seen.try_emplace(c.bits, 0);
      if (made) it->second = lower();
      ids[i] = it->second;
    }
    // Ranks of the distinct texts, byte by byte; equal texts can't occur (one id per text).
    std::vector<uint32_t> byText(distinct.size());
    for (uint32_t d = 0; d < byText.size(); ++d) byText[d] = d;
    std::sort(byText.begin(), byText.end(), [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; });
    std::vector<uint32_t> rankOf(distinct.size());
    for (uint32_t r = 0; r < byText.size(); ++r) rankOf[byText[r]] = descending ? static_cast<uint32_t>(byText.size() - 1 - r) : r;
    // Counting by rank keeps equal texts in their previous order.
    std::vector<uint32_t> start(distinct.size() + 1, 0);
    for (uint32_t i = 0; i < n; ++i) {
      if (ids[i] == UINT32_MAX) without.push_back(i);
      else ++start[rankOf[ids[i]] + 1];
    }
    for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    sorted.resize(n - without.size());
    for (uint32_t i = 0; i < n; ++i) {
      if (ids[i] != UINT32_MAX) sorted[start[rankOf[ids[i]]]++] = positions[i];
    }
  }
  for (uint32_t i : without) sorted.push_back(positions[i]);
  positions = std::move(sorted);
}

// Like sortPositions, but only [lo, hi) is sure to hold what a full sort would put there: one
// pass keeps the hi first keys in a heap, so a page of a million rows costs a comparison a row.
void sortPositionsPage(const groupRows& group, std::vector<uint32_t>& positions, bool descending, const Field& column,
                       size_t lo, size_t hi) {
  hi = std::min(hi, positions.size());
  if (lo >= hi) return;
  keyMaker keyOf(group, column);
  auto less = keyOrder(isNumeric(column), descending);
  std::vector<sortKey> heap;  // the hi first keys so far, the last of them on top
  heap.reserve(hi);
  for (size_t i = 0; i < positions.size(); ++i) {
    sortKey k = keyOf(positions[i], static_cast<uint32_t>(i));
    if (heap.size() < hi) {
      heap.push_back(k);
      std::push_heap(heap.begin(), heap.end(), less);
    } else if (less(k, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), less);
      heap.back() = k;
      std::push_heap(heap.begin(), heap.end(), less);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  for (size_t i = lo; i < hi; ++i) positions[i] = heap[i].pos;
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
  std::vector<uint32_t> newestFirst(group.rows.size());
  for (size_t i = 0; i < newestFirst.size(); ++i) newestFirst[i] = static_cast<uint32_t>(newestFirst.size() - 1 - i);
  sortPositions(group, newestFirst, desc, column);

  if (group.orders.size() >= maxCachedOrders) group.orders.erase(group.orders.begin());
  auto& o = group.orders.emplace_back(groupRows::sortOrder{column.Key, numeric, desc, std::move(newestFirst)});
  return &o.positions;
}

Product copyOut(const groupRows& group, size_t pos) {
  const row& r = group.rows[pos];
  return Product{r.ID, std::string(r.UID), std::string(r.Name), group.attrs(pos)};
}

// One text a search looks for in a row's search text.
struct searchNeedle {
  std::string_view text;
  uint64_t pairs;
  wordFinder find;  // set up once for all the rows it is looked for in
};

// A word of the search, or a brand's spelling of one or more words: a row matches the term when
// its search text holds every needle of one of its ways. A plain word has one way of one needle;
// a brand's spelling has the words as typed, found anywhere as without the dictionary, and each
// other spelling of that house as a way of its own.
struct searchTerm {
  std::vector<std::vector<searchNeedle>> ways;
  bool plain() const { return ways.size() == 1 && ways[0].size() == 1; }
};

// The dictionary's spellings by their folded form ("ё" as "е"), as a search word is compared.
const std::unordered_map<std::string, const BrandHouse*>& housesBySearchSpelling() {
  static const auto made = [] {
    std::unordered_map<std::string, const BrandHouse*> bySpelling;
    for (const BrandHouse& house : Brands().houses) {
      for (std::string spelling : house.spellings) {
        text::FoldYo(spelling);
        bySpelling.emplace(std::move(spelling), &house);
      }
    }
    return bySpelling;
  }();
  return made;
}

constexpr size_t longestSpellingWords = 5;

// The terms of a search text, lower-cased and folded as the rows' search texts are.
class searchPlan {
 public:
  explicit searchPlan(std::string_view search) {
    std::string lower = text::ToLower(search);
    text::FoldYo(lower);
    std::vector<std::string_view> words = text::Fields(lower);
    const auto& houses = housesBySearchSpelling();
    for (size_t i = 0; i < words.size();) {
      // The longest run of words from here that spells a house, as the name reader takes it.
      const BrandHouse* house = nullptr;
      std::string phrase;
      size_t n = std::min(longestSpellingWords, words.size() - i);
      for (; n > 0; --n) {
        phrase.clear();
        for (size_t k = i; k < i + n; ++k) {
          if (k > i) phrase += ' ';
          phrase += words[k];
        }
        if (auto it = houses.find(phrase); it != houses.end()) {
          house = it->second;
          break;
        }
      }
      if (!house) {
        terms.push_back({{{needle(words[i])}}});
        ++i;
        continue;
      }
      searchTerm& term = terms.emplace_back();
      auto& typed = term.ways.emplace_back();
      for (size_t k = i; k < i + n; ++k) typed.push_back(needle(words[k]));
      for (std::string spelling : house->spellings) {
        text::FoldYo(spelling);
        if (spelling != phrase) term.ways.push_back({needle(spelling)});
      }
      i += n;
    }
  }
  searchPlan(const searchPlan&) = delete;
  searchPlan& operator=(const searchPlan&) = delete;

  std::vector<searchTerm> terms;

 private:
  searchNeedle needle(std::string_view text) {
    std::string_view kept = texts_.emplace_back(text);
    return {kept, bytePairs(kept), wordFinder(kept)};
  }
  std::deque<std::string> texts_;  // the needles' texts: a deque never moves what it holds
};

// The predicate a row (by position) must satisfy for a filter value on a column.
std::function<bool(size_t)> matcher(const groupRows& group, std::string_view filterValue, const Field& column) {
  std::string_view value = text::TrimSpace(filterValue);
  if (column.Key == NameKey) {
    return [&group, needle = text::ToLower(value)](size_t pos) { return contains(group.rows[pos].lc, needle); };
  }
  const attrColumn* col = group.column(column.Key);
  bool dense = col && group.overflow.empty();  // every cell of the key is in its column
  if (column.Type == field_type::Number) {
    auto [n, ok] = parseNum(value);
    if (!ok || (!col && group.overflow.empty())) return [](size_t) { return false; };
    if (dense) {
      if (col->bits.empty()) return [](size_t) { return false; };
      return [n, kinds = col->kinds.data(), bits = col->bits.data()](size_t pos) {
        return kinds[pos] == cellKind::number && std::bit_cast<double>(bits[pos]) == n;
      };
    }
    return [&group, n, col, key = column.Key](size_t pos) {
      cell c = group.cellAt(pos, key, col);
      return c.kind == cellKind::number && std::bit_cast<double>(c.bits) == n;
    };
  }
  if (column.Type == field_type::Bool) {
    bool want = isTrue(value);
    if (dense) {
      return [want, kinds = col->kinds.data()](size_t pos) { return (kinds[pos] == cellKind::yes) == want; };
    }
    return [&group, want, col, key = column.Key](size_t pos) {
      return (group.cellAt(pos, key, col).kind == cellKind::yes) == want;
    };
  }
  // Values repeat a lot (a few brands over thousands of products): each distinct text is lower-cased
  // and searched once per query.
  struct textMatch {
    const groupRows* group;
    const attrColumn* col;
    std::string key;
    std::string needle;
    std::string lower;
    std::unordered_map<std::string_view, bool> seenTexts;  // views into the group's arena
    std::unordered_map<uint64_t, bool> seenNumbers;         // by the double's bits
    bool holds(std::string_view text) {
      text::ToLowerInto(text, lower);
      return contains(lower, needle);
    }
    bool operator()(size_t pos) {
      cell c = group->cellAt(pos, key, col);
      if (c.kind == cellKind::absent) return false;
      if (c.kind == cellKind::text || c.kind == cellKind::raw) {
        std::string_view text = groupRows::textOf(c.bits);
        if (auto it = seenTexts.find(text); it != seenTexts.end()) return it->second;
        bool hit = holds(text);
        if (seenTexts.size() < 4096) seenTexts.emplace(text, hit);
        return hit;
      }
      if (c.kind != cellKind::number) return holds(FormatValue(groupRows::valueOf(c)));  // yes/no
      if (auto it = seenNumbers.find(c.bits); it != seenNumbers.end()) return it->second;
      bool hit = holds(FormatValue(groupRows::valueOf(c)));
      if (seenNumbers.size() < 4096) seenNumbers.emplace(c.bits, hit);
      return hit;
    }
  };
  if (!col && group.overflow.empty()) return [](size_t) { return false; };
  return textMatch{&group, col, column.Key, text::ToLower(value), {}, {}, {}};
}

// Reads one stored attribute object into a row's cells; the columns met in one row are usually
// met in the same order in the next, so each lookup starts from where the last one ended.
class rowDecoder final : public AttrViewSink {
 public:
  rowDecoder(groupRows& group, size_t pos) : group_(group), pos_(pos) {}
  void member(std::string_view key, const AttrView& v) override {
    cell c;
    switch (v.kind) {
      case AttrView::Kind::Absent: break;
      case AttrView::Kind::Text:
        c = {cellKind::text, v.text.empty() ? 0 : reinterpret_cast<uint64_t>(group_.texts.keepCounted(v.text))};
        break;
      case AttrView::Kind::Raw:
        c = {cellKind::raw, v.text.empty() ? 0 : reinterpret_cast<uint64_t>(group_.texts.keepCounted(v.text))};
        break;
      case AttrView::Kind::Number: c = {cellKind::number, std::bit_cast<uint64_t>(v.number)}; break;
      case AttrView::Kind::Bool: c = {v.yes ? cellKind::yes : cellKind::no, 0}; break;
    }
    ptrdiff_t col = group_.columnFor(key, hint_, c.kind != cellKind::absent);
    if (col >= 0) hint_ = static_cast<size_t>(col) + 1;
    group_.setCell(pos_, key, col, c);
  }

 private:
  groupRows& group_;
  size_t pos_;
  size_t hint_ = 0;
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

char* textArena::room(size_t n) {
  // Chunks grow from 64 KiB (a small group stays small) to 1 MiB.
  constexpr size_t firstChunk = size_t{1} << 16, largestChunk = size_t{1} << 20;
  if (size_ - used_ < n) {
    size_ = std::max(chunks_.empty() ? firstChunk : std::min(largestChunk, size_ * 2), n);
    chunks_.push_back(std::make_shared_for_overwrite<char[]>(size_));
    populate(chunks_.back().get(), size_);
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  used_ += n;
  return at;
}

std::string_view textArena::keep(std::string_view s) {
  if (s.empty()) return {};
  char* at = room(s.size());
  std::memcpy(at, s.data(), s.size());
  return {at, s.size()};
}

const char* textArena::keepCounted(std::string_view s) {
  auto n = static_cast<uint32_t>(s.size());  // SQLite keeps no text beyond 2^31 bytes
  char* at = room(sizeof n + s.size());
  std::memcpy(at, &n, sizeof n);
  std::memcpy(at + sizeof n, s.data(), s.size());
  return at;
}

void textArena::absorb(textArena&& other) {
  chunks_.insert(chunks_.begin(), std::make_move_iterator(other.chunks_.begin()),
                 std::make_move_iterator(other.chunks_.end()));
  other.chunks_.clear();
  other.used_ = other.size_ = 0;
}

void nameRow(textArena& texts, row& r, std::string_view name, std::string_view lc) {
  r.Name = texts.keep(name);
  // Every writer stores the lower-cased name beside the name; it is only worked out again when
  // missing.
  if (lc.empty() && !name.empty()) {
    r.lc = texts.keep(text::ToLower(name));
  } else {
    r.lc = lc == name ? r.Name : texts.keep(lc);  // names without capitals are kept once
  }
}

void groupRows::setName(row& r, std::string_view name, std::string_view lc) {
  nameRow(texts, r, name, lc);
  written(r.ID);
}

void groupRows::reserve(size_t n) {
  reserved_ = n;
  reserveLarge(rows, n);
  for (auto& c : columns) {
    reserveLarge(c.kinds, n);
    if (!c.bits.empty()) reserveLarge(c.bits, n);
  }
}

row& groupRows::appendRow(int64_t id) {
  for (auto& c : columns) {
    c.kinds.push_back(cellKind::absent);
    if (!c.bits.empty()) c.bits.push_back(0);
  }
  row& r = rows.emplace_back();
  r.ID = id;
  written(id);
  return r;
}

row& groupRows::loadRow(int64_t id) {
  row& r = rows.emplace_back();
  r.ID = id;
  written(id);
  return r;
}

void groupRows::finishLoad() {
  for (auto& c : columns) {
    c.kinds.resize(rows.size(), cellKind::absent);
    if (!c.bits.empty()) c.bits.resize(rows.size(), 0);
  }
}

row& groupRows::insertRow(size_t pos, int64_t id) {
  for (auto& c : columns) {
    c.kinds.insert(c.kinds.begin() + static_cast<ptrdiff_t>(pos), cellKind::absent);
    if (!c.bits.empty()) c.bits.insert(c.bits.begin() + static_cast<ptrdiff_t>(pos), 0);
  }
  if (pos < rows.size()) moved();
  written(id);
  auto it = rows.insert(rows.begin() + static_cast<ptrdiff_t>(pos), row{});
  it->ID = id;
  return *it;
}

std::vector<size_t> groupRows::insertRowsInOrder(const std::vector<int64_t>& ids) {
  size_t before = rows.size(), after = before + ids.size();
  moved();
  for (int64_t id : ids) written(id);
  rows.resize(after);
  for (auto& c : columns) {
    c.kinds.resize(after, cellKind::absent);
    if (!c.bits.empty()) c.bits.resize(after, 0);
  }
  // From the end: each place takes the larger of the last row not yet moved and the last new id.
  std::vector<size_t> positions(ids.size());
  size_t old = before, fresh = ids.size(), to = after;
  while (fresh > 0) {
    --to;
    if (old > 0 && rows[old - 1].ID > ids[fresh - 1]) {
      --old;
      rows[to] = rows[old];
      for (auto& c : columns) {
        c.kinds[to] = c.kinds[old];
        if (!c.bits.empty()) c.bits[to] = c.bits[old];
      }
    } else {
      --fresh;
      rows[to] = row{};
      rows[to].ID = ids[fresh];
      for (auto& c : columns) {
        c.kinds[to] = cellKind::absent;
        if (!c.bits.empty()) c.bits[to] = 0;
      }
      positions[fresh] = to;
    }
  }
  return positions;
}

void groupRows::eraseRow(size_t pos) {
  moved();
  gone(rows[pos].ID);
  overflow.erase(rows[pos].ID);
  for (auto& c : columns) {
    c.kinds.erase(c.kinds.begin() + static_cast<ptrdiff_t>(pos));
    if (!c.bits.empty()) c.bits.erase(c.bits.begin() + static_cast<ptrdiff_t>(pos));
  }
  rows.erase(rows.begin() + static_cast<ptrdiff_t>(pos));
}

size_t groupRows::eraseRows(const std::unordered_set<int64_t>& ids) {
  size_t kept = 0;
  for (size_t pos = 0; pos < rows.size(); ++pos) {
    if (ids.contains(rows[pos].ID)) {
      overflow.erase(rows[pos].ID);
      gone(rows[pos].ID);
      continue;
    }
    if (kept != pos) {
      rows[kept] = rows[pos];
      for (auto& c : columns) {
        c.kinds[kept] = c.kinds[pos];
        if (!c.bits.empty()) c.bits[kept] = c.bits[pos];
      }
    }
    ++kept;
  }
  size_t removed = rows.size() - kept;
  if (removed > 0) moved();
  rows.resize(kept);
  for (auto& c : columns) {
    c.kinds.resize(kept);
    if (!c.bits.empty()) c.bits.resize(kept);
  }
  return removed;
}

const attrColumn* groupRows::column(std::string_view key) const {
  auto it = std::lower_bound(columns.begin(), columns.end(), key,
                             [](const attrColumn& c, std::string_view k) { return c.key < k; });
  return it != columns.end() && it->key == key ? &*it : nullptr;
}

ptrdiff_t groupRows::columnFor(std::string_view key, size_t hint, bool make) {
  if (hint < columns.size() && columns[hint].key == key) return static_cast<ptrdiff_t>(hint);
  auto it = std::lower_bound(columns.begin(), columns.end(), key,
                             [](const attrColumn& c, std::string_view k) { return c.key < k; });
  if (it != columns.end() && it->key == key) return it - columns.begin();
  if (!make || columns.size() >= maxColumns) return -1;
  // A key seen for the first time: its column starts with every row absent, with the room the
  // other columns have.
  attrColumn fresh;
  fresh.key = key;
  reserveLarge(fresh.kinds, std::max(reserved_, rows.size()));
  fresh.kinds.assign(rows.size(), cellKind::absent);  // a load's current row included
  auto made = columns.insert(it, std::move(fresh));
  return made - columns.begin();
}

void groupRows::setCell(size_t pos, std::string_view key, ptrdiff_t col, cell c) {
  if (col >= 0) {
    attrColumn& column = columns[static_cast<size_t>(col)];
    // A load catching up: mostly by the one row just begun, within the room reserved.
    if (pos == column.kinds.size()) column.kinds.push_back(cellKind::absent);
    else if (pos > column.kinds.size()) column.kinds.resize(pos + 1, cellKind::absent);
    bool needsBits = c.kind == cellKind::text || c.kind == cellKind::number || c.kind == cellKind::raw;
    if (needsBits && column.bits.empty()) reserveLarge(column.bits, std::max(reserved_, column.kinds.size()));
    if ((needsBits || !column.bits.empty()) && column.bits.size() < column.kinds.size()) {
      if (column.bits.size() + 1 == column.kinds.size()) column.bits.push_back(0);
      else column.bits.resize(column.kinds.size(), 0);
    }
    column.kinds[pos] = c.kind;
    if (!column.bits.empty()) column.bits[pos] = c.bits;
    return;
  }
  int64_t id = rows[pos].ID;
  auto it = overflow.find(id);
  if (c.kind == cellKind::absent) {
    if (it == overflow.end()) return;
    std::erase_if(it->second, [&](const auto& e) { return e.first == key; });
    if (it->second.empty()) overflow.erase(it);
    return;
  }
  auto& cells = it != overflow.end() ? it->second : overflow[id];
  for (auto& [k, v] : cells) {
    if (k == key) {
      v = c;
      return;
    }
  }
  cells.emplace_back(std::string(key), c);
}

cell groupRows::keepCell(const AttrValue& value) {
  auto keepText = [&](std::string_view s) {
    return s.empty() ? uint64_t{0} : reinterpret_cast<uint64_t>(texts.keepCounted(s));
  };
  if (const auto* s = std::get_if<std::string>(&value)) return {cellKind::text, keepText(*s)};
  if (const auto* d = std::get_if<double>(&value)) return {cellKind::number, std::bit_cast<uint64_t>(*d)};
  if (const auto* b = std::get_if<bool>(&value)) return {*b ? cellKind::yes : cellKind::no, 0};
  if (const auto* raw = std::get_if<RawJson>(&value)) return {cellKind::raw, keepText(raw->text)};
  return {};
}

void groupRows::clearAttrs(size_t pos) {
  written(rows[pos].ID);
  for (auto& c : columns) {
    if (pos < c.kinds.size()) c.kinds[pos] = cellKind::absent;
  }
  if (!overflow.empty()) overflow.erase(rows[pos].ID);
}

void groupRows::setAttr(size_t pos, std::string_view key, const AttrValue& value) {
  written(rows[pos].ID);
  cell c = keepCell(value);
  setCell(pos, key, columnFor(key, columns.size(), c.kind != cellKind::absent), c);
}

void groupRows::setAttrs(size_t pos, const AttrMap& attrs) {
  clearAttrs(pos);
  for (const auto& [key, value] : attrs) setAttr(pos, key, value);
}

void groupRows::setAttrsJson(size_t pos, std::string_view json) {
  clearAttrs(pos);
  rowDecoder decoder(*this, pos);
  if (!decodeAttrsEach(json, decoder)) clearAttrs(pos);
}

AttrMap groupRows::attrs(size_t pos) const {
  std::vector<AttrMap::Entry> entries;
  for (const auto& c : columns) {
    if (c.kinds[pos] != cellKind::absent) entries.emplace_back(c.key, valueOf(c.at(pos)));
  }
  if (!overflow.empty()) {
    if (auto it = overflow.find(rows[pos].ID); it != overflow.end()) {
      for (const auto& [key, c] : it->second) entries.emplace_back(key, valueOf(c));
    }
  }
  return AttrMap::fromEntries(std::move(entries));
}

cell groupRows::cellAt(size_t pos, std::string_view key, const attrColumn* col) const {
  if (col) return col->at(pos);
  if (overflow.empty()) return {};
  auto it = overflow.find(rows[pos].ID);
  if (it == overflow.end()) return {};
  for (const auto& [k, c] : it->second) {
    if (k == key) return c;
  }
  return {};
}

std::string_view groupRows::textOf(uint64_t bits) {
  if (bits == 0) return {};
  const auto* at = reinterpret_cast<const char*>(bits);
  uint32_t n = 0;
  std::memcpy(&n, at, sizeof n);
  return {at + sizeof n, n};
}

AttrValue groupRows::valueOf(cell c) {
  switch (c.kind) {
    case cellKind::absent: return std::monostate{};
    case cellKind::text: return std::string(textOf(c.bits));
    case cellKind::number: return std::bit_cast<double>(c.bits);
    case cellKind::no: return false;
    case cellKind::yes: return true;
    case cellKind::raw: return RawJson{std::string(textOf(c.bits))};
  }
  return std::monostate{};
}

namespace {

// Appends the lower case of s to out; ASCII, the most common cell text (codes, EDP, Latin brands),
// is lowered right into place, anything else through the buffer.
void appendLower(std::string& out, std::string_view s, std::string& buffer) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    text::ToLowerInto(s, buffer);
    out += buffer;
    return;
  }
  size_t at = out.size();
  out += s;
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
  }
}

}  // namespace

namespace {

// Appends a row's search text to out: its lower-cased name, then the texts of its text cells
// (textBits(k) gives the bits of the k-th searched column's cell when it holds a text, else 0),
// each lower-cased, a line feed after each, with "ё" as "е".
template <class TextBits>
void appendSearchTextOf(std::string_view lc, size_t columnCount, TextBits&& textBits, std::string& out,
                        std::string& lower) {
  size_t start = out.size();
  out += lc;
  out += '\n';
  for (size_t k = 0; k < columnCount; ++k) {
    uint64_t bits = textBits(k);
    if (bits == 0) continue;
    appendLower(out, groupRows::textOf(bits), lower);
    out += '\n';
  }
  // "ё" and "е" are both two bytes, so folding in place keeps every offset.
  std::string_view part(out.data() + start, out.size() - start);
  if (part.find("\xD1\x91") != std::string_view::npos) {
    std::string folded(part);
    text::FoldYo(folded);
    out.replace(start, folded.size(), folded);
  }
}

}  // namespace

groupRows::searchedColumns groupRows::searchedColumnsOf(const std::vector<std::string>& keys) const {
  // Columns holding only numbers and yes/no have no texts: skipped at once.
  searchedColumns cols;
  for (const auto& key : keys) {
    const attrColumn* col = column(key);
    if ((col && !col->bits.empty()) || (!col && !overflow.empty())) cols.emplace_back(key, col);
  }
  return cols;
}

void groupRows::appendSearchText(size_t pos, const searchedColumns& cols, std::string& out, std::string& lower) const {
  appendSearchTextOf(rows[pos].lc, cols.size(), [&](size_t k) {
    const auto& [key, col] = cols[k];
    cell c = col ? col->at(pos) : cellAt(pos, key, col);
    return c.kind == cellKind::text ? c.bits : uint64_t{0};  // numbers and yes/no are not words
  }, out, lower);
}

const groupRows::searchIndex& groupRows::searchFor(const std::vector<std::string>& keys) {
  if (search.starts.size() == rows.size() + 1 && search.keys == keys) return search;
  search.keys = keys;
  searchedColumns cols = searchedColumnsOf(keys);
  size_t bytes = 0;
  for (const auto& r : rows) bytes += r.lc.size() + 1;
  search.text.clear();
  search.text.reserve(bytes + bytes / 4);
  search.starts.clear();
  search.starts.reserve(rows.size() + 1);
  search.pairs.clear();
  search.pairs.reserve(rows.size());
  std::string lower;
  for (size_t pos = 0; pos < rows.size(); ++pos) {
    size_t start = search.text.size();
    search.starts.push_back(start);
    appendSearchText(pos, cols, search.text, lower);
    search.pairs.push_back(bytePairs(std::string_view(search.text.data() + start, search.text.size() - start)));
  }
  search.starts.push_back(search.text.size());
  return search;
}

namespace {

// Calls each(hash) for every three letters in a row in s (letters of UTF-8, so a Cyrillic
// trigram is three letters as a Latin one is); no trigram runs over a line feed.
template <class Each>
void eachTrigram(std::string_view s, Each&& each) {
  size_t at[3];
  int have = 0;
  auto letterEnds = [&](size_t end) {
    if (have < 3) return;
    uint64_t h = 0xcbf29ce484222325;
    for (size_t i = at[0]; i < end; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3;
    each(h ^ (h >> 29));
    at[0] = at[1];
    at[1] = at[2];
    have = 2;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // within a letter
    letterEnds(i);
    if (c == '\n') {
      have = 0;
      continue;
    }
    at[have++] = i;
  }
  letterEnds(s.size());
}

size_t gapBytes(uint32_t gap) {
  size_t n = 1;
  while (gap >= 0x80) {
    gap >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

gramIndex buildGramIndex(gramSource source, const std::function<bool()>& abandoned) {
  gramIndex g;
  const size_t rowCount = source.ids.size();
  // About a bucket for every four rows: trigrams sharing one only widen each other's candidates.
  size_t buckets = std::bit_ceil(std::clamp<size_t>(rowCount / 4, 1024, size_t{1} << 18));
  g.mask = static_cast<uint32_t>(buckets - 1);
  // Two passes over the rows: one counts each bucket's bytes, the other writes them in place.
  std::vector<uint32_t> last(buckets, 0);  // position + 1 of the last row put in each bucket
  std::string text, lower;
  bool stopped = false;
  auto eachPosting = [&](auto&& put) {
    std::fill(last.begin(), last.end(), 0);
    for (size_t pos = 0; pos < rowCount; ++pos) {
      if (pos % 16384 == 0 && abandoned && abandoned()) {
        stopped = true;
        return;
      }
      text.clear();
      appendSearchTextOf(source.names[pos], source.cells.size(), [&](size_t k) { return source.cells[k][pos]; },
                         text, lower);
      auto at = static_cast<uint32_t>(pos + 1);
      eachTrigram(text, [&](uint64_t h) {
        auto b = static_cast<uint32_t>(h) & g.mask;
        if (last[b] == at) return;  // this row is in the bucket already
        put(b, at - last[b]);
        last[b] = at;
      });
    }
  };
  g.starts.assign(buckets + 1, 0);
  eachPosting([&](uint32_t b, uint32_t gap) { g.starts[b + 1] += static_cast<uint32_t>(gapBytes(gap)); });
  if (stopped) return {};
  for (size_t b = 1; b <= buckets; ++b) g.starts[b] += g.starts[b - 1];
  g.gaps.resize(g.starts[buckets]);
  std::vector<uint32_t> cursor(g.starts.begin(), g.starts.end() - 1);
  eachPosting([&](uint32_t b, uint32_t gap) {
    uint8_t* out = g.gaps.data() + cursor[b];
    size_t n = 0;
    for (; gap >= 0x80; gap >>= 7) out[n++] = static_cast<uint8_t>(gap | 0x80);
    out[n++] = static_cast<uint8_t>(gap);
    cursor[b] += static_cast<uint32_t>(n);
  });
  if (stopped) return {};
  g.keys = std::move(source.keys);
  g.ids = std::move(source.ids);
  g.built = true;
  return g;
}

void groupRows::buildGrams(const std::vector<std::string>& keys) {
  std::shared_ptr<gramBuild> job = startGramBuild(keys);  // replaces any build on its way
  finishGramBuild(job, buildGramIndex(gramSourceOf(keys)));
}

bool groupRows::gramsWanted(const std::vector<std::string>& keys) const {
  return searchByGrams && !grams.usableFor(keys, rows.size()) && !(building && building->since.keys == keys);
}

std::shared_ptr<gramBuild> groupRows::startGramBuild(const std::vector<std::string>& keys) {
  auto job = std::make_shared<gramBuild>();
  job->since.keys = keys;
  job->since.built = true;  // records from now on
  building = job;
  return job;
}

gramSource groupRows::gramSourceOf(const std::vector<std::string>& keys) const {
  gramSource source;
  source.keys = keys;
  source.ids.reserve(rows.size());
  source.names.reserve(rows.size());
  for (const row& r : rows) {
    source.ids.push_back(r.ID);
    source.names.push_back(r.lc);
  }
  for (const auto& [key, col] : searchedColumnsOf(keys)) {
    std::vector<uint64_t>& bits = source.cells.emplace_back(rows.size(), 0);
    for (size_t pos = 0; pos < rows.size(); ++pos) {
      cell c = col ? col->at(pos) : cellAt(pos, key, col);
      if (c.kind == cellKind::text) bits[pos] = c.bits;
    }
  }
  source.texts = texts.share();
  return source;
}

bool groupRows::finishGramBuild(const std::shared_ptr<gramBuild>& job, gramIndex built) {
  if (building != job || !built.built) return false;
  built.written = std::move(job->since.written);
  built.erased = std::move(job->since.erased);
  built.moved = job->since.moved;
  grams = std::move(built);
  building.reset();
  return true;
}

std::vector<uint8_t> groupRows::rowsWithWords(const std::vector<std::string_view>& words) {
  const std::string& all = search.text;
  const std::vector<size_t>& starts = search.starts;
  // found[i] counts the words found so far in row i, each looked for only in rows holding all
  // the words before it.
  std::vector<uint8_t> found(rows.size(), 0);
  const char* text = all.data();
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    // The scan starts again after every row that has the word. A word worth this scan is in
    // many rows, so the row of a hit is found by stepping on from the last one.
    wordFinder find(w);
    const char* end = text + all.size();
    size_t pos = 0, i = 0;
    while (pos < all.size()) {
      const char* hit = find.in(text + pos, end);
      if (!hit) break;
      size_t at = static_cast<size_t>(hit - text);
      while (starts[i + 1] <= at) ++i;
      // A word holds no line feed, so a hit never runs past its row's last one.
      if (found[i] == k) found[i] = static_cast<uint8_t>(k + 1);
      pos = starts[i + 1];  // the rest of this row can't matter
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

// The columns whose texts a search looks through: every column the table shows besides the name.
// Numbers and yes/no cells are skipped by the index, so a number column adds only the texts that
// did not read as numbers, which the table shows as they are.
std::vector<std::string> searchedKeys(const std::vector<Field>& columns) {
  std::vector<std::string> keys;
  for (const Field& c : columns) {
    if (c.Key != NameKey) keys.push_back(c.Key);
  }
  return keys;
}

namespace {

// The buckets of a needle's trigrams; none when it has fewer than three letters or is not whole
// UTF-8 (such a needle narrows nothing, and the scan finds it).
std::vector<uint32_t> needleBuckets(std::string_view s, uint32_t mask) {
  std::vector<uint32_t> buckets;
  if (s.empty() || (static_cast<unsigned char>(s[0]) & 0xC0) == 0x80) return buckets;
  size_t lead = s.size() - 1;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  auto c = static_cast<unsigned char>(s[lead]);
  size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (lead + length != s.size()) return buckets;  // the last letter is cut short
  eachTrigram(s, [&](uint64_t h) { buckets.push_back(static_cast<uint32_t>(h) & mask); });
  return buckets;
}

// The rows (positions, ascending) whose search text may hold every term, found through the
// group's trigrams; nothing when the trigrams can't narrow the search to a small part of the rows
// (every word shorter than three letters, or words most rows have).
std::optional<std::vector<uint32_t>> gramCandidates(groupRows& group, const std::vector<searchTerm>& terms) {
  gramIndex& g = group.grams;
  const size_t most = group.rows.size() / 8;  // beyond this one look over all the rows is as fast
  auto decode = [&](uint32_t b, auto&& each) {
    const uint8_t* p = g.gaps.data() + g.starts[b];
    const uint8_t* end = g.gaps.data() + g.starts[b + 1];
    uint32_t at = 0;
    while (p < end) {
      uint32_t gap = 0;
      for (int shift = 0;; shift += 7) {
        gap |= static_cast<uint32_t>(*p & 0x7F) << shift;
        if (!(*p++ & 0x80)) break;
      }
      at += gap;
      each(at - 1);
    }
  };
  // Keeps of rows (ascending) those in the bucket, unless its list is far longer than they are:
  // then it would narrow them little for its cost, and the words are checked anyway.
  std::vector<uint32_t> kept;
  auto keepIn = [&](std::vector<uint32_t>& rows, uint32_t b) {
    if (g.starts[b + 1] - g.starts[b] > 32 * rows.size() + 1024) return false;
    kept.clear();
    size_t i = 0;
    decode(b, [&](uint32_t p) {
      while (i < rows.size() && rows[i] < p) ++i;
      if (i < rows.size() && rows[i] == p) kept.push_back(p);
    });
    rows.swap(kept);
    return true;
  };
  // The rows (positions when built) in every one of the buckets.
  auto inEvery = [&](std::vector<uint32_t> buckets) -> std::optional<std::vector<uint32_t>> {
    if (buckets.empty()) return std::nullopt;
    auto bytes = [&](uint32_t b) { return g.starts[b + 1] - g.starts[b]; };
    std::sort(buckets.begin(), buckets.end(), [&](uint32_t a, uint32_t b) { return bytes(a) < bytes(b); });
    // A gap takes a byte for rows close together: a list this long holds too many rows to narrow.
    if (bytes(buckets[0]) > 2 * most) return std::nullopt;
    std::vector<uint32_t> rows;
    decode(buckets[0], [&](uint32_t p) { rows.push_back(p); });
    if (rows.size() > most) return std::nullopt;
    for (size_t k = 1; k < buckets.size() && !rows.empty(); ++k) {
      if (!keepIn(rows, buckets[k])) break;
    }
    return rows;
  };

  std::optional<std::vector<uint32_t>> all;
  std::vector<std::vector<std::vector<uint32_t>>> narrowing;  // of each narrowing term, its ways' buckets
  std::vector<uint32_t> common;  // the buckets of words too common to narrow on their own
  for (const searchTerm& t : terms) {
    std::vector<uint32_t> termRows, joined;
    std::vector<std::vector<uint32_t>> ways;
    bool narrows = true;
    for (const auto& way : t.ways) {
      std::vector<uint32_t> buckets;
      for (const searchNeedle& n : way) {
        auto more = needleBuckets(n.text, g.mask);
        buckets.insert(buckets.end(), more.begin(), more.end());
      }
      std::sort(buckets.begin(), buckets.end());
      buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
      ways.push_back(buckets);
      auto wayRows = inEvery(std::move(buckets));
      if (!wayRows) {
        narrows = false;
        break;
      }
      joined.clear();
      std::set_union(termRows.begin(), termRows.end(), wayRows->begin(), wayRows->end(), std::back_inserter(joined));
      termRows.swap(joined);
    }
    if (!narrows) {
      if (t.ways.size() == 1 && ways.size() == 1) common.insert(common.end(), ways[0].begin(), ways[0].end());
      continue;
    }
    narrowing.push_back(std::move(ways));
    if (!all) {
      all = std::move(termRows);
    } else {
      joined.clear();
      std::set_intersection(all->begin(), all->end(), termRows.begin(), termRows.end(), std::back_inserter(joined));
      all->swap(joined);
    }
  }
  if (!all) return std::nullopt;
  // A common word still thins the rare words' candidates ("bleu" in every name holding "edp").
  std::sort(common.begin(), common.end(), [&](uint32_t a, uint32_t b) {
    return g.starts[a + 1] - g.starts[a] < g.starts[b + 1] - g.starts[b];
  });
  for (uint32_t b : common) {
    if (all->empty() || !keepIn(*all, b)) break;
  }

  // Where those rows are now; rows written since the index was built are looked at as they are now.
  std::vector<uint32_t> found;
  found.reserve(all->size() + g.written.size());
  for (uint32_t p : *all) {
    int64_t id = g.ids[p];
    if (!g.written.empty() && g.written.contains(id)) continue;
    if (!g.erased.empty() && g.erased.contains(id)) continue;
    if (!g.moved) {
      found.push_back(p);
    } else if (const row* r = group.find(id)) {
      found.push_back(static_cast<uint32_t>(group.position(*r)));
    }
  }
  // A written row is a candidate when it holds the buckets of every narrowing term (of one of its
  // ways); its own are worked out once after each write.
  groupRows::searchedColumns cols = group.searchedColumnsOf(g.keys);
  std::string text, lower;
  for (int64_t id : g.written) {
    if (!g.erased.empty() && g.erased.contains(id)) continue;
    const row* r = group.find(id);
    if (!r) continue;  // erased since
    size_t pos = group.position(*r);
    auto [it, fresh] = g.writtenBuckets.try_emplace(id);
    std::vector<uint32_t>& own = it->second;
    if (fresh) {
      text.clear();
      group.appendSearchText(pos, cols, text, lower);
      eachTrigram(text, [&](uint64_t h) { own.push_back(static_cast<uint32_t>(h) & g.mask); });
      std::sort(own.begin(), own.end());
      own.erase(std::unique(own.begin(), own.end()), own.end());
    }
    bool may = std::all_of(narrowing.begin(), narrowing.end(), [&](const auto& ways) {
      return std::any_of(ways.begin(), ways.end(), [&](const std::vector<uint32_t>& buckets) {
        return std::includes(own.begin(), own.end(), buckets.begin(), buckets.end());
      });
    });
    if (may) found.push_back(static_cast<uint32_t>(pos));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > most) return std::nullopt;
  return found;
}

}  // namespace

FindResult runQuery(groupRows& group, const Query& query, const std::vector<Field>& columns) {
  const searchPlan plan(query.Search);
  const std::vector<searchTerm>& terms = plan.terms;

  std::function<bool(size_t)> filter;
  if (const Field* fc = columnByKey(columns, query.FilterKey); fc && !text::TrimSpace(query.FilterVal).empty()) {
    filter = matcher(group, query.FilterVal, *fc);
  }
  const Field* sortColumn = columnByKey(columns, query.SortKey);

  // A selective search looks only at the rows holding its words' trigrams: those that match, in
  // ascending positions. The trigrams are rebuilt once many rows were written since.
  std::optional<std::vector<uint32_t>> narrowed;
  // Words of one or two letters have no trigrams: a search of only such words is the scan's.
  bool anyTrigram = std::any_of(terms.begin(), terms.end(), [](const searchTerm& t) {
    return std::all_of(t.ways.begin(), t.ways.end(), [](const std::vector<searchNeedle>& way) {
      return std::any_of(way.begin(), way.end(), [](const searchNeedle& n) { return !needleBuckets(n.text, 0).empty(); });
    });
  });
  if (anyTrigram && group.searchByGrams) {
    std::vector<std::string> keys = searchedKeys(columns);
    // Written rows cost each search a look at their own trigrams: past a few, the index is built anew.
    // Until trigrams built elsewhere are ready, the scan answers.
    if (!group.gramsBuiltElsewhere && !group.grams.usableFor(keys, group.rows.size())) group.buildGrams(keys);
    if (group.grams.usableFor(keys, group.rows.size())) narrowed = gramCandidates(group, terms);
    if (narrowed) {
      groupRows::searchedColumns cols = group.searchedColumnsOf(keys);
      std::string text, lower;
      std::erase_if(*narrowed, [&](uint32_t p) {
        // Most words are in the name: the row's whole search text is made only for a word that isn't.
        // A word (never holding "ё") found in the lower-cased name is in its folded form as well.
        bool made = false;
        auto holds = [&](const searchNeedle& n) {
          if (n.find.isIn(group.rows[p].lc)) return true;
          if (!made) {
            text.clear();
            group.appendSearchText(p, cols, text, lower);
            made = true;
          }
          return n.find.isIn(text);
        };
        bool hit = std::all_of(terms.begin(), terms.end(), [&](const searchTerm& t) {
          return std::any_of(t.ways.begin(), t.ways.end(), [&](const std::vector<searchNeedle>& way) {
            return std::all_of(way.begin(), way.end(), holds);
          });
        });
        return !hit || (filter && !filter(p));
      });
    }
  }
  const groupRows::searchIndex* index = terms.empty() || narrowed ? nullptr : &group.searchFor(searchedKeys(columns));
  // The plain words' fingerprints together: most rows lack one of their pairs and end there.
  uint64_t plainPairs = 0;
  std::vector<std::string_view> plainWords;
  for (const auto& t : terms) {
    if (t.plain()) {
      plainPairs |= t.ways[0][0].pairs;
      plainWords.push_back(t.ways[0][0].text);
    }
  }
  // Words that many rows have pass most fingerprints: then one scan over all the rows' texts at
  // once is faster than a look into each passing row.
  std::vector<uint8_t> wordsFound;
  if (index && !plainWords.empty() && plainWords.size() < 256) {
    size_t passing = 0;
    for (uint64_t p : index->pairs) passing += (p & plainPairs) == plainPairs;
    if (passing > index->pairs.size() / 16) wordsFound = group.rowsWithWords(plainWords);
  }
  auto holds = [&](size_t i, const searchNeedle& n, std::string_view text) {
    return (index->pairs[i] & n.pairs) == n.pairs && n.find.isIn(text);
  };
  auto matches = [&](size_t i) {
    if (index) {
      if (!wordsFound.empty()) {
        if (wordsFound[i] != plainWords.size()) return false;
      } else if ((index->pairs[i] & plainPairs) != plainPairs) {
        return false;
      }
      std::string_view text = index->of(i);
      for (const auto& t : terms) {
        if (t.plain() && !wordsFound.empty()) continue;  // counted above
        bool found = std::any_of(t.ways.begin(), t.ways.end(), [&](const std::vector<searchNeedle>& way) {
          return std::all_of(way.begin(), way.end(), [&](const searchNeedle& n) { return holds(i, n, text); });
        });
        if (!found) return false;
      }
    }
    return !filter || filter(i);
  };

  size_t n = group.rows.size();
  size_t offset = static_cast<size_t>(std::max<int64_t>(query.Offset, 0));
  size_t limit = static_cast<size_t>(std::max<int64_t>(query.Limit, 0));
  bool everyRow = terms.empty() && !filter;

  // Positions of the matching rows in display order; for every row nothing needs collecting.
  std::vector<uint32_t> hits;
  const std::vector<uint32_t>* order = sortColumn ? orderFor(group, *sortColumn, query.Desc) : nullptr;

  if (sortColumn && !order) {  // the first query of this sort: only its page is put in order
    if (narrowed) {
      hits.assign(narrowed->rbegin(), narrowed->rend());
    } else {
      hits.reserve(everyRow ? n : 1024);
      for (size_t i = n; i-- > 0;) {
        if (everyRow || matches(i)) hits.push_back(static_cast<uint32_t>(i));
      }
    }
    size_t total = hits.size();
    size_t lo = std::min(total, offset);
    size_t hi = lo + std::min(limit, total - lo);
    sortPositionsPage(group, hits, query.Desc, *sortColumn, lo, hi);
    FindResult result;
    result.Total = static_cast<int64_t>(total);
    result.Page.reserve(hi - lo);
    for (size_t i = lo; i < hi; ++i) result.Page.push_back(copyOut(group, hits[i]));
    return result;
  }
  if (narrowed) {
    if (!order) {
      hits.assign(narrowed->rbegin(), narrowed->rend());
    } else if (!narrowed->empty()) {
      std::vector<uint8_t> isHit(n, 0);
      for (uint32_t p : *narrowed) isHit[p] = 1;
      for (uint32_t p : *order) {
        if (isHit[p]) hits.push_back(p);
      }
    }
  } else if (!everyRow) {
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
  for (size_t i = lo; i < hi; ++i) result.Page.push_back(copyOut(group, positionAt(i)));
  return result;
}

namespace {

// Rows stepped out of the load's statement but not yet decoded: each row's identity and name are
// complete (their texts in an arena of the reading side's), the attributes' JSON is copied as is.
struct rawRows {
  static constexpr size_t size = 512;
  std::vector<row> rows;
  std::string json;           // the rows' attribute objects one after another
  std::vector<size_t> jsonEnds;  // where each row's object ends in json

  void clear() {
    rows.clear();
    json.clear();
    jsonEnds.clear();
  }
};

// Steps st to its end a chunk of rows at a time, handing each full chunk (and the last) to `put`,
// which gives back the chunk to fill next, or nothing when the reading is to stop.
template <class Put>
Status readRawRows(sqlite::Stmt& st, textArena& names, rawRows chunk, Put&& put) {
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    row& r = chunk.rows.emplace_back();
    r.ID = st.i64(0);
    r.UID = names.keep(st.text(1));
    nameRow(names, r, st.text(2), st.text(3));
    chunk.json += st.text(4);
    chunk.jsonEnds.push_back(chunk.json.size());
    if (chunk.rows.size() == rawRows::size) {
      std::optional<rawRows> next = put(std::move(chunk));
      if (!next) return {};
      chunk = std::move(*next);
    }
  }
  if (!chunk.rows.empty()) put(std::move(chunk));
  return {};
}

void decodeRawRows(groupRows& group, const rawRows& chunk) {
  size_t from = 0;
  for (size_t i = 0; i < chunk.rows.size(); ++i) {
    group.loadRow(chunk.rows[i].ID) = chunk.rows[i];
    std::string_view json(chunk.json.data() + from, chunk.jsonEnds[i] - from);
    group.setAttrsJson(group.rows.size() - 1, json);  // decoded straight into the columns
    from = chunk.jsonEnds[i];
  }
}

// Chunks passed from the thread that steps the statement to the one that decodes them. A few
// chunks wait at most, so a large group's JSON is never held whole; emptied chunks go back to be
// filled again, so their memory is touched once.
class rawRowsQueue {
 public:
  // The reading side: hands over a full chunk and gets an empty one once there is room, or nothing
  // when the decoding side has given up.
  std::optional<rawRows> put(rawRows full) {
    MutexLock lock(&mu_);
    while (full_.size() >= maxWaiting && !stopped_) room_.Wait();
    if (stopped_) return std::nullopt;
    full_.push_back(std::move(full));
    filled_.Signal();
    if (empty_.empty()) return rawRows{};
    rawRows next = std::move(empty_.back());
    empty_.pop_back();
    return next;
  }
  void finish(Status outcome) {
    MutexLock lock(&mu_);
    outcome_ = std::move(outcome);
    finished_ = true;
    filled_.Signal();
  }
  // The decoding side: the next full chunk, or nothing once the reading has ended.
  std::optional<rawRows> take() {
    MutexLock lock(&mu_);
    while (full_.empty() && !finished_) filled_.Wait();
    if (full_.empty()) return std::nullopt;
    rawRows next = std::move(full_.front());
    full_.pop_front();
    room_.Signal();
    return next;
  }
  void giveBack(rawRows done) {
    done.clear();
    MutexLock lock(&mu_);
    empty_.push_back(std::move(done));
  }
  // The decoding side gives up (it failed): the reading side stops.
  void stop() {
    MutexLock lock(&mu_);
    stopped_ = true;
    room_.Signal();
  }
  Status outcome() {
    MutexLock lock(&mu_);
    return outcome_;
  }

 private:
  static constexpr size_t maxWaiting = 8;
  Mutex mu_;
  CondVar filled_{&mu_}, room_{&mu_};
  std::deque<rawRows> full_ GUARDED_BY(mu_);
  std::vector<rawRows> empty_ GUARDED_BY(mu_);
  Status outcome_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Groups this large are read on two threads: one steps the statement and copies the rows out, the
// other decodes their attributes into the columns meanwhile.
constexpr int64_t rowsReadOnTwoThreads = 2 * rawRows::size;

}  // namespace

Result<groupRows*> Store::groupLocked(int64_t groupID) {
  if (auto it = cache_.find(groupID); it != cache_.end()) return &it->second;
  // The rows are read on a read-only connection of the load's own, so the statements of other
  // threads (the window's) go on meanwhile on the catalogue's connection instead of waiting for the
  // whole load. Every writer of products holds mu_, as the load does, so the snapshot read is the
  // catalogue as the cache must show it.
  if (!db_->isOpen()) return std::unexpected(sqlite::Connection::closedError());
  mu_.SetHoldingLong(true);  // a reader that may fall back to the file does so at once
  struct loadEnds {
    TimedMutex& mu;
    ~loadEnds() { mu.SetHoldingLong(false); }
  } loadEnds{mu_};
  std::unique_ptr<sqlite::Connection> reader;
  if (auto opened = sqlite::Connection::openReader(path_)) reader = std::move(*opened);
  sqlite::Connection& conn = reader ? *reader : *db_;

  groupRows group;
  // Sized up front: growing the columns step by step costs more than counting the rows.
  auto count = conn.queryInt("SELECT COUNT(*) FROM products WHERE group_id=? AND deleted=0", groupID);
  if (!count) return std::unexpected(count.error());
  group.reserve(groupRows::withRoom(static_cast<size_t>(*count)));

  // A group holding most of the table is read in one pass over the table, already in id order,
  // rather than through the group index with a look-up of every row.
  auto lastID = conn.queryInt("SELECT MAX(id) FROM products");
  if (!lastID) return std::unexpected(lastID.error());
  bool mostOfTable = *count * 2 >= *lastID;
  const char* sql = mostOfTable ? "SELECT id, uid, name, name_lc, attrs FROM products NOT INDEXED "
                                  "WHERE group_id=? AND deleted=0 ORDER BY id"
                                : "SELECT id, uid, name, name_lc, attrs FROM products "
                                  "WHERE group_id=? AND deleted=0 ORDER BY id";
  auto read = [&](sqlite::Connection& from, textArena& names, auto&& put) -> Status {
    auto st = from.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bindAll(groupID);
    return readRawRows(*st, names, rawRows{}, put);
  };

  if (!reader || *count < rowsReadOnTwoThreads) {
    auto decodeHere = [&](rawRows chunk) -> std::optional<rawRows> {
      decodeRawRows(group, chunk);
      chunk.clear();
      return chunk;
    };
    if (auto st = read(conn, group.texts, decodeHere); !st) return std::unexpected(st.error());
  } else {
    // The statement is prepared, stepped and ended on the reading thread: a statement holds its
    // connection's lock, which only the thread that took it may give back.
    rawRowsQueue queue;
    textArena names;
    std::jthread reading([&] {
      queue.finish(read(*reader, names, [&](rawRows full) { return queue.put(std::move(full)); }));
    });
    struct stopReading {
      rawRowsQueue& queue;
      ~stopReading() { queue.stop(); }
    } stopOnFailure{queue};  // before `reading` joins
    while (auto chunk = queue.take()) {
      decodeRawRows(group, *chunk);
      queue.giveBack(std::move(*chunk));
    }
    reading.join();
    if (auto st = queue.outcome(); !st) return std::unexpected(st.error());
    group.texts.absorb(std::move(names));
  }
  group.finishLoad();
  group.gramsBuiltElsewhere = true;  // by Find, in the background
  return &(cache_[groupID] = std::move(group));
}


bool Store::ChangedElsewhere() {
  MutexLock lock(&mu_);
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
  auto finish = [&](Result<FindResult> result) {
    if (result) result->Elapsed = std::chrono::steady_clock::now() - start;
    return result;
  };
  auto fromFile = [&]() -> Result<FindResult> {
    auto total = db_->queryInt("SELECT COUNT(*) FROM products WHERE group_id=? AND deleted=0", query.GroupID);
    if (!total) return std::unexpected(total.error());
    return finish(findInFile(query, *total));
  };
  // Newest first, every row: what the file's group index gives as it stands.
  bool plain = text::TrimSpace(query.Search).empty() && !columnByKey(columns, query.SortKey) &&
               !(columnByKey(columns, query.FilterKey) && !text::TrimSpace(query.FilterVal).empty());
  if (plain) {
    // A load holds the lock for a second or more: such a page is read from the file meanwhile.
    if (!mu_.TryLockFor(std::chrono::seconds(2))) return fromFile();
  } else {
    mu_.Lock();
  }
  std::optional<int64_t> fileTotal;
  Result<FindResult> result = findLocked(query, columns, plain, fileTotal);
  mu_.Unlock();
  if (fileTotal) return finish(findInFile(query, *fileTotal));
  return finish(std::move(result));
}

Result<FindResult> Store::findLocked(const Query& query, const std::vector<Field>& columns, bool plain,
                                     std::optional<int64_t>& fileTotal) {
  changedElsewhereLocked();
  if (plain && !cache_.contains(query.GroupID)) {
    // The first page of a large group comes from the file while the group is read in the background.
    auto total = db_->queryInt("SELECT COUNT(*) FROM products WHERE group_id=? AND deleted=0", query.GroupID);
    if (!total) return std::unexpected(total.error());
    if (*total >= loadedInBackgroundFrom) {
      bool queued = false;
      {
        MutexLock lock(&loadsMu_);
        queued = loadsQueued_.insert(query.GroupID).second;
      }
      if (queued) {
        background_.post([this, groupID = query.GroupID, columns](std::stop_token) {
          {
            MutexLock lock(&mu_);
            if (auto group = groupLocked(groupID)) buildGramsLater(groupID, **group, columns);
          }
          MutexLock lock(&loadsMu_);
          loadsQueued_.erase(groupID);
          loaded_.SignalAll();
        });
      }
      fileTotal = *total;
      return FindResult{};
    }
  }
  auto group = groupLocked(query.GroupID);
  if (!group) return std::unexpected(group.error());
  FindResult result = runQuery(**group, query, columns);
  buildGramsLater(query.GroupID, **group, columns);
  return result;
}

void Store::buildGramsLater(int64_t groupID, groupRows& group, const std::vector<Field>& columns) {
  // The trigrams are built from a copy of the rows on the background thread, so no query or write
  // waits for them; they come in under the lock, with the writes made meanwhile.
  std::vector<std::string> keys = searchedKeys(columns);
  if (!group.gramsWanted(keys)) return;
  std::shared_ptr<gramBuild> job = group.startGramBuild(keys);
  background_.post([this, groupID, job](std::stop_token stop) {
    // Nobody waits for it once the group holds it no more (dropped, read anew, built over other columns).
    auto abandoned = [&] { return stop.stop_requested() || job.use_count() == 1; };
    gramSource source;
    {
      // The copy is a few pointers a row (tens of milliseconds at a million): taken here rather
      // than by the query, whose page waits for it.
      MutexLock lock(&mu_);
      auto it = cache_.find(groupID);
      if (abandoned() || it == cache_.end() || it->second.building != job) return;
      source = it->second.gramSourceOf(job->since.keys);
    }
    gramIndex built = buildGramIndex(std::move(source), abandoned);
    if (!built.built) return;
    MutexLock lock(&mu_);
    if (auto it = cache_.find(groupID); it != cache_.end()) it->second.finishGramBuild(job, std::move(built));
  });
}

Result<FindResult> Store::findInFile(const Query& query, int64_t total) {
  FindResult result;
  result.Total = total;
  result.FromFile = true;
  auto st = db_->prepare(
      "SELECT id, uid, name, attrs FROM products WHERE group_id=? AND deleted=0 ORDER BY id DESC LIMIT ? OFFSET ?");
  if (!st) return std::unexpected(st.error());
  st->bindAll(query.GroupID, std::max<int64_t>(query.Limit, 0), std::max<int64_t>(query.Offset, 0));
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    result.Page.push_back(Product{st->i64(0), std::string(st->text(1)), std::string(st->text(2)),
                                  decodeAttrs(st->text(3)).value_or(AttrMap{})});
  }
  return result;
}

void Store::WaitUntilCached(int64_t groupID) {
  MutexLock lock(&loadsMu_);
  while (loadsQueued_.contains(groupID)) loaded_.Wait();
}

}  // namespace vemra
