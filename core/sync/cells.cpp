/*
 * Builds, merges and remembers rows of stamped cells. LocalRow sets a row's current values against
 * what DecodeRemembered read back and gives a Row; Merge joins that with a received Row, and
 * Replaced compares the three to find values that lost. RememberRow and EncodeRemembered turn the
 * outcome into text for the next comparison. Name order ties the steps together: the paired walks
 * and binary searches need sorted input, which Normalise and DecodeRemembered restore. Nothing
 * here keeps state between calls, and the time comes in through Clock.
 */
#include "core/sync/cells.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace vemra::cells {
namespace {

// The numbers order the kinds in CompareValues and are also the first byte ValueHash takes in.
// Renumbering them would change the winners of equal stamps and make cells with stored hashes look
// edited.
int rank(const AttrValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return 0;
  if (std::holds_alternative<bool>(v)) return 1;
  if (std::holds_alternative<double>(v)) return 2;
  if (std::holds_alternative<std::string>(v)) return 3;
  return 4;
}

template <class T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool byName(const Cell& a, const Cell& b) { return a.name < b.name; }

uint64_t fnv(uint64_t h, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

// The kind decides first, so false sorts below 0 and 0 below an empty text. Texts compare by
// bytes: "10" comes before "9". Two absent values are equal.
int CompareValues(const AttrValue& a, const AttrValue& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1:
      return threeWay(std::get<bool>(a), std::get<bool>(b));
    case 2:
      return threeWay(std::get<double>(a), std::get<double>(b));
    case 3:
      return std::get<std::string>(a).compare(std::get<std::string>(b)) < 0
                 ? -1
                 : (std::get<std::string>(a) == std::get<std::string>(b) ? 0 : 1);
    case 4:
      return threeWay(std::get<RawJson>(a).text, std::get<RawJson>(b).text);
    default:
      return 0;
  }
}

// On a full tie `a` is returned, so a merge called with the local row first keeps that cell's
// `own` and `before`. The result refers to one of the arguments and must not outlive them.
const Cell& Later(const Cell& a, const Cell& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp ? a : b;
  return CompareValues(a.value, b.value) >= 0 ? a : b;
}

void Normalise(Row& row) {
  std::sort(row.begin(), row.end(), byName);
  auto deleted = std::find_if(row.begin(), row.end(), [](const Cell& c) { return c.name == DeletedCell; });
  if (deleted == row.end()) return;
  // With a deletion at 100 and a name at 120, `edited` is 120 and the row comes back with
  // deleted=false at 120. With the name at 100 the tie leaves the deletion standing.
  Stamp edited = 0;
  for (const Cell& c : row) {
    if (c.name != DeletedCell) edited = std::max(edited, c.stamp);
  }
  // Null when the cell holds something other than a boolean; such a cell is rewritten below as not
  // deleted.
  const bool* isDeleted = std::get_if<bool>(&deleted->value);
  // A deletion stands only when no other cell changed after it: an edit made after the deletion
  // was made by someone who still saw the row. A live row is live as of its latest change, so
  // that the rule gives one result whatever the order of merges.
  if (isDeleted && *isDeleted && deleted->stamp >= edited) return;
  if (!isDeleted || *isDeleted || deleted->stamp < edited) {
    deleted->value = false;
    deleted->stamp = std::max(deleted->stamp, edited);
    deleted->own = false;
  }
}

// Both rows must already be in name order, as the walk compares just the two front cells; a cell
// found in one row alone is copied as it is.
Row Merge(const Row& a, const Row& b) {
  Row out;
  out.reserve(std::max(a.size(), b.size()));
  auto i = a.begin(), j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->name < j->name)) {
      out.push_back(*i++);
    } else if (i == a.end() || j->name < i->name) {
      out.push_back(*j++);
    } else {
      out.push_back(Later(*i, *j));
      ++i;
      ++j;
    }
  }
  // The deletion and the latest edit may come from different rows, so the deletion rule has to be
  // applied again to the joined cells.
  Normalise(out);
  return out;
}

std::vector<Lost> Replaced(const Row& local, const Row& remote, const Row& merged) {
  auto find = [](const Row& row, const Cell& like) -> const Cell* {
    auto it = std::lower_bound(row.begin(), row.end(), like, byName);
    return it != row.end() && it->name == like.name ? &*it : nullptr;
  };
  std::vector<Lost> out;
  for (const Cell& mine : local) {
    if (!mine.own) continue;
    const Cell* won = find(merged, mine);
    const Cell* theirs = find(remote, mine);
    if (!won || !theirs || CompareValues(theirs->value, mine.value) == 0) continue;
    // Say a cell had stamp 50 and was changed here at 90. If the remote value at 95 wins, the
    // local one is listed as typed here. If the local one wins over a remote value at 70, that
    // value is listed, since 70 is later than 50; a remote stamp of 50 was already known here and
    // is not listed.
    if (CompareValues(won->value, mine.value) != 0) {
      out.push_back({mine, won->stamp, true});
    } else if (theirs->stamp > mine.before) {
      out.push_back({*theirs, mine.stamp, false});
    }
  }
  return out;
}

// An absent cell makes this false because the row's time alone cannot tell that a cell was
// cleared. An empty row gives true.
bool Uniform(const Row& row) {
  Stamp latest = Latest(row);
  return std::all_of(row.begin(), row.end(),
                     [&](const Cell& c) { return !IsAbsent(c.value) && c.stamp == latest; });
}

Stamp Latest(const Row& row) {
  Stamp out = 0;
  for (const Cell& c : row) out = std::max(out, c.stamp);
  return out;
}

uint64_t ValueHash(const AttrValue& v) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto kind = static_cast<unsigned char>(rank(v));
  h = fnv(h, &kind, 1);
  if (const auto* s = std::get_if<std::string>(&v)) return fnv(h, s->data(), s->size());
  if (const auto* d = std::get_if<double>(&v)) {
    double x = *d == 0 ? 0.0 : *d;  // -0 and 0 are one number
    auto bits = std::bit_cast<uint64_t>(x);
    return fnv(h, &bits, sizeof bits);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    const unsigned char c = *b ? 1 : 0;
    return fnv(h, &c, 1);
  }
  if (const auto* r = std::get_if<RawJson>(&v)) return fnv(h, r->text.data(), r->text.size());
  return h;
}

std::string EncodeRemembered(const std::vector<Remembered>& cells) {
  std::string out;
  for (const auto& c : cells) {
    out += c.name;
    out += ' ';
    out += std::to_string(c.stamp);
    out += ' ';
    out += std::to_string(c.hash);
    if (c.own) {
      out += " *";
      out += std::to_string(c.before);
    }
    out += '\n';
  }
  return out;
}

std::vector<Remembered> DecodeRemembered(std::string_view text) {
  std::vector<Remembered> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;  // a damaged line: that cell counts as never stamped
    Remembered r;
    r.name = std::string(line.substr(0, a));
    auto stampText = line.substr(a + 1, b - a - 1);
    auto hashText = line.substr(b + 1);
    if (size_t own = hashText.find(" *"); own != std::string_view::npos) {
      // If this number cannot be read, `before` stays 0 and the cell still counts as own.
      auto beforeText = hashText.substr(own + 2);
      r.own = true;
      (void)std::from_chars(beforeText.data(), beforeText.data() + beforeText.size(), r.before);
      hashText = hashText.substr(0, own);
    }
    if (std::from_chars(stampText.data(), stampText.data() + stampText.size(), r.stamp).ec != std::errc() ||
        std::from_chars(hashText.data(), hashText.data() + hashText.size(), r.hash).ec != std::errc()) {
      continue;
    }
    out.push_back(std::move(r));
  }
  // LocalRow walks this list in step with the current values, so it must be in name order whatever
  // order the text had.
  std::sort(out.begin(), out.end(), [](const Remembered& x, const Remembered& y) { return x.name < y.name; });
  return out;
}

std::vector<Remembered> RememberRow(const Row& row) {
  std::vector<Remembered> out;
  out.reserve(row.size());
  for (const Cell& c : row) out.push_back({c.name, c.stamp, ValueHash(c.value), c.own, c.own ? c.before : 0});
  return out;
}

// With localNow 1000 and offset 50, a change time of 1200 is cut to 1000 and gives 1050; if
// `before` is 1080, the result is 1081. A change time of 0 or less counts as now.
Stamp Clock::stampFor(int64_t localChangeTime, Stamp before) const {
  int64_t at = localChangeTime > 0 ? std::min(localChangeTime, localNow) : localNow;
  return std::max(at + offset, before + 1);
}

Row LocalRow(const std::vector<std::pair<std::string, AttrValue>>& current, const std::vector<Remembered>& remembered,
             bool dirty, int64_t changedAt, Stamp rowStamp, const Clock& clock,
             const std::vector<std::pair<std::string, int64_t>>& cellTimes) {
  auto timeOf = [&](const std::string& name) {
    auto it = std::lower_bound(cellTimes.begin(), cellTimes.end(), name,
                               [](const auto& t, const std::string& n) { return t.first < n; });
    return it != cellTimes.end() && it->first == name ? it->second : changedAt;
  };
  Row out;
  out.reserve(std::max(current.size(), remembered.size()));
  // A deletion made here comes after everything this copy had seen of the row.
  Stamp seen = remembered.empty() && !dirty ? rowStamp : 0;
  // If the name was remembered at 500 and the clock gives 400 for a deletion made now, the
  // deletion takes 501. At 400, Normalise would see the name as a later edit and undo it.
  for (const auto& r : remembered) seen = std::max(seen, r.stamp);
  auto cell = [&](const std::string& name, const AttrValue& value, const Remembered* known) {
    Stamp stamp, before = 0;
    bool own = false;
    // Absent values hash too, so a cell cleared in an earlier run matches here and keeps its stamp
    // instead of being cleared anew.
    if (known && known->hash == ValueHash(value)) {
      stamp = known->stamp;
      own = known->own;
      before = known->before;
    } else if (!known && !dirty) {
      stamp = rowStamp;
    } else {
      before = known ? known->stamp : 0;
      stamp = clock.stampFor(timeOf(name), name == DeletedCell ? std::max(before, seen) : before);
      own = true;
    }
    out.push_back({name, value, stamp, own, own ? before : 0});
  };
  auto i = current.begin();
  auto j = remembered.begin();
  while (i != current.end() || j != remembered.end()) {
    if (j == remembered.end() || (i != current.end() && i->first < j->name)) {
      cell(i->first, i->second, nullptr);
      ++i;
    } else if (i == current.end() || j->name < i->first) {
      // Remembered but absent now: cleared here, or cleared when it was stamped.
      cell(j->name, AttrValue{}, &*j);
      ++j;
    } else {
      cell(i->first, i->second, &*j);
      ++i;
      ++j;
    }
  }
  // A cell edited here with a later stamp than the deletion brings the row back, so the result can
  // be live although `current` says deleted.
  Normalise(out);
  return out;
}

}  // namespace vemra::cells
