// Product codes: the attribute "code", unique across the catalogue by the editing paths' rule.

#include <map>

#include "core/base/versions.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {

std::pair<std::string, bool> Store::CodeOwner(std::string_view code, int64_t exceptID) {
  std::string_view trimmed = text::TrimSpace(code);
  if (trimmed.empty()) return {"", false};
  auto st = db_->prepare(
      "SELECT name FROM products WHERE json_extract(attrs,'$.code')=? AND +deleted=0 AND id<>? LIMIT 1");
  if (!st) return {"", false};
  st->bindAll(trimmed, exceptID);
  auto row = st->step();
  if (!row || !*row) return {"", false};
  std::string name(st->text(0));
  if (name.empty()) name = "без названия";
  return {name, true};
}

std::map<std::string, std::string> Store::CodeOwners(const std::vector<std::string>& codes) {
  std::map<std::string, std::string> owners;
  // One statement for all the codes, handed over as a JSON list: SQLite sorts and dedupes them and
  // walks the index of codes in that order, instead of one statement run per code.
  std::string list = "[";
  for (const std::string& code : codes) {
    std::string_view trimmed = text::TrimSpace(code);
    if (trimmed.empty()) continue;
    auto quoted = encodeValue("code", std::string(trimmed));
    if (!quoted) continue;
    if (list.size() > 1) list += ',';
    list += *quoted;
  }
  list += ']';
  if (list.size() == 2) return owners;
  auto st = db_->prepare(
      "SELECT json_extract(attrs,'$.code'), name FROM products "
      "WHERE json_extract(attrs,'$.code') IN (SELECT value FROM json_each(?)) AND +deleted=0");
  if (!st) return owners;
  st->bindAll(list);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    std::string name(st->text(1));
    owners.emplace(st->text(0), name.empty() ? "без названия" : name);  // the first owner found stays
  }
  return owners;
}

Result<std::optional<Product>> Store::ProductWithCode(int64_t groupID, std::string_view code) {
  std::string_view trimmed = text::TrimSpace(code);
  if (trimmed.empty()) return std::optional<Product>();
  auto st = db_->prepare(
      "SELECT id, uid, name, attrs FROM products WHERE json_extract(attrs,'$.code')=? AND +deleted=0 "
      "AND +group_id=? ORDER BY id LIMIT 1");
  if (!st) return std::unexpected(st.error());
  st->bindAll(trimmed, groupID);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Product>();
  Product p;
  p.ID = st->i64(0);
  p.UID = std::string(st->text(1));
  p.Name = std::string(st->text(2));
  p.Attrs = decodeAttrs(st->text(3)).value_or(AttrMap{});
  return std::optional<Product>(std::move(p));
}

namespace {

constexpr size_t codesProgressEvery = 2500;

// The live products of a group (bound to its `?`) that have no code. The unary plus keeps the
// planner off the group's index, which would read every product of the group.
constexpr const char* withoutCode =
    "(json_extract(attrs,'$.code') IS NULL OR json_extract(attrs,'$.code')='') AND +group_id=? AND +deleted=0";

// The decimal digit string plus one, same width unless every digit was 9 ("0099" gives "0100",
// "999" gives "1000"); any length, so codes longer than a machine integer count on correctly.
std::string incrementDigits(std::string digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
  return digits;
}

}  // namespace

std::string Store::NextCode() {
  // Numeric codes are compared by value as digit strings: the longer one without its leading
  // zeros is greater, and of equal lengths the text decides. Of equal values (007 and 7) the
  // longest spelling wins, so the width of padded codes is kept. The terms are spelled as in
  // idx_products_code_value, so the answer is the first live row of that index.
  auto st = db_->prepare(
      "SELECT json_extract(attrs,'$.code') FROM products "
      "WHERE json_extract(attrs,'$.code') GLOB '[0-9]*' AND NOT json_extract(attrs,'$.code') GLOB '*[^0-9]*' "
      "AND +deleted=0 "
      "ORDER BY length(ltrim(json_extract(attrs,'$.code'),'0')) DESC, ltrim(json_extract(attrs,'$.code'),'0') DESC, "
      "length(json_extract(attrs,'$.code')) DESC LIMIT 1");
  if (!st) return "00001";
  auto row = st->step();
  if (!row || !*row) return "00001";
  std::string found(st->text(0));
  if (found.empty()) return "00001";
  return incrementDigits(std::move(found));
}

int64_t Store::RepeatedCodeCount() {
  return db_
      ->queryInt(
          "SELECT COUNT(*) FROM (SELECT json_extract(attrs,'$.code') AS c FROM products "
          "WHERE deleted=0 AND c IS NOT NULL AND c<>'' GROUP BY c HAVING COUNT(*)>1)")
      .value_or(0);
}

Result<int64_t> Store::AssignCodes(int64_t groupID, const ProgressFn& progress,
                                   std::vector<std::pair<int64_t, std::string>>* given) {
  MutexLock lock(&mu_);
  std::string next = NextCode();  // above every numeric code of the catalogue, so never taken

  // Products without a code, found through the index of codes rather than by reading every row.
  std::vector<int64_t> ids;
  {
    auto st = db_->prepare(std::string("SELECT id FROM products WHERE ") + withoutCode + " ORDER BY id");
    if (!st) return std::unexpected(st.error());
    st->bindAll(groupID);
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ids.push_back(st->i64(0));
    }
  }
  if (ids.empty()) {
    if (progress) progress(0);
    return 0;
  }

  std::vector<std::string> codes;
  codes.reserve(ids.size());
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    // One version for every code given out, later than each product's own.
    auto t = db_->queryInt(batchVersionSQL("products", withoutCode), nowMS(), groupID);
    if (!t) return std::unexpected(t.error());
    auto st = db_->prepare("UPDATE products SET attrs=json_set(attrs,'$.code',?), updated_at=?, dirty=1 WHERE id=?");
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < ids.size(); ++i) {
      codes.push_back(next);
      next = incrementDigits(std::move(next));
      st->bindAll(codes.back(), *t, ids[i]);
      if (auto res = st->run(); !res) return std::unexpected(res.error());
      st->reset();
      if (progress && i % codesProgressEvery == 0) progress(static_cast<int64_t>(i));
    }
    if (auto res = tx->commit(); !res) return std::unexpected(res.error());
  }

  if (auto it = cache_.find(groupID); it != cache_.end()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (row* r = it->second.find(ids[i])) it->second.setAttr(it->second.position(*r), "code", codes[i]);
    }
    it->second.changed();
  }
  if (given) {
    given->reserve(given->size() + ids.size());
    for (size_t i = 0; i < ids.size(); ++i) given->emplace_back(ids[i], std::move(codes[i]));
  }
  if (progress) progress(static_cast<int64_t>(ids.size()));
  return static_cast<int64_t>(ids.size());
}

}  // namespace vemra
