// Product codes: the attribute "code", unique across the catalogue by the editing paths' rule.

#include "core/store/store.h"
#include "core/store/versions.h"
#include "core/text/text.h"

namespace vemra {

std::pair<std::string, bool> Store::CodeOwner(std::string_view code, int64_t exceptID) {
  std::string_view trimmed = text::TrimSpace(code);
  if (trimmed.empty()) return {"", false};
  auto st = db_->prepare(
      "SELECT name FROM products WHERE deleted=0 AND json_extract(attrs,'$.code')=? AND id<>? LIMIT 1");
  if (!st) return {"", false};
  st->bindAll(trimmed, exceptID);
  auto row = st->step();
  if (!row || !*row) return {"", false};
  std::string name(st->text(0));
  if (name.empty()) name = "без названия";
  return {name, true};
}

namespace {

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
  // longest spelling wins, so the width of padded codes is kept.
  auto st = db_->prepare(
      "SELECT json_extract(attrs,'$.code') AS c FROM products "
      "WHERE deleted=0 AND c GLOB '[0-9]*' AND NOT c GLOB '*[^0-9]*' "
      "ORDER BY length(ltrim(c,'0')) DESC, ltrim(c,'0') DESC, length(c) DESC LIMIT 1");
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

Result<int64_t> Store::AssignCodes(int64_t groupID) {
  std::string next = NextCode();  // above every numeric code of the catalogue, so never taken

  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  {
    auto st = db_->prepare(
        "SELECT id FROM products WHERE group_id=? AND deleted=0 "
        "AND COALESCE(json_extract(attrs,'$.code'), '')='' ORDER BY id");
    if (!st) return std::unexpected(st.error());
    st->bindAll(groupID);
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ids.push_back(st->i64(0));
    }
  }
  if (ids.empty()) return 0;

  std::vector<std::string> codes;
  codes.reserve(ids.size());
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    // One version for every code given out, later than each product's own.
    auto t = db_->queryInt(batchVersionSQL("products", "group_id=? AND deleted=0"), nowMS(), groupID);
    if (!t) return std::unexpected(t.error());
    auto st = db_->prepare("UPDATE products SET attrs=json_set(attrs,'$.code',?), updated_at=?, dirty=1 WHERE id=?");
    if (!st) return std::unexpected(st.error());
    for (int64_t id : ids) {
      codes.push_back(next);
      next = incrementDigits(std::move(next));
      st->bindAll(codes.back(), *t, id);
      if (auto res = st->run(); !res) return std::unexpected(res.error());
      st->reset();
    }
    if (auto res = tx->commit(); !res) return std::unexpected(res.error());
  }

  if (auto it = cache_.find(groupID); it != cache_.end()) {
    std::unordered_map<int64_t, const std::string*> byID;
    for (size_t i = 0; i < ids.size(); ++i) byID[ids[i]] = &codes[i];
    for (auto& r : it->second.rows) {
      if (auto c = byID.find(r.ID); c != byID.end()) r.Attrs.set("code", *c->second);
    }
    it->second.changed();
  }
  return static_cast<int64_t>(ids.size());
}

}  // namespace vemra
