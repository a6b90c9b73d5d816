// The example catalogue: a deterministic stream of perfume products written like typed ones.

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/parse/parser.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {
namespace {

// Written as sellers type them: the parser turns the spellings it knows into brand names.
constexpr std::array<std::string_view, 11> exampleBrands = {
    "шанель", "Gucci", "диор", "Tom Ford", "крид", "Amouage", "армани", "Kilian", "ланком", "YSL", "Montale"};
constexpr std::array<std::string_view, 20> exampleFragrances = {
    "Bleu",   "Flora",      "Sauvage",   "Lost Cherry", "Aventus",     "Interlude",        "Acqua di Gio",
    "Angels Share", "Idole", "Libre",    "Coco Mademoiselle", "Bloom", "J'adore",          "Oud Wood",
    "Silver Mountain", "Reflection", "Si", "Black Phantom", "La Vie Est Belle", "Black Opium"};
constexpr std::array<std::string_view, 6> exampleConcentrations = {"edp", "edt", "parfum", "", "pour homme",
                                                                   "women edp"};
constexpr std::array<std::string_view, 8> exampleVolumes = {"5 мл",   "10ml",   "30 мл",          "50мл",
                                                            "75 ml", "100 мл", "100 мл тестер", "5 отливант"};

constexpr int64_t progressEvery = 2500;

// The i-th name is one combination of a brand, a fragrance, a concentration and a volume.
constexpr size_t exampleNameCombinations = exampleBrands.size() * exampleFragrances.size() *
                                           exampleConcentrations.size() * exampleVolumes.size();
size_t exampleNameCombination(int64_t i) {
  return static_cast<size_t>(i % 11) + 11 * static_cast<size_t>((i / 11) % 20) +
         220 * static_cast<size_t>((i / 3) % 6) + 1320 * static_cast<size_t>((i / 7) % 8);
}

std::string exampleNameOf(size_t combination) {
  const std::array<std::string_view, 4> words = {
      exampleBrands[combination % 11], exampleFragrances[(combination / 11) % 20],
      exampleConcentrations[(combination / 220) % 6], exampleVolumes[(combination / 1320) % 8]};
  std::string raw;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w) raw += ' ';
    raw += words[w];
  }
  // The empty concentration must not leave a double space.
  std::string name;
  for (std::string_view part : text::Fields(raw)) {
    if (!name.empty()) name += ' ';
    name += part;
  }
  return name;
}

// Stand-ins for a product's own code and price in the JSON shared by every product of one name:
// control characters, which no example name or finding holds.
constexpr std::string_view codeMark = "\x01", priceMark = "\x02";

// Attributes' JSON cut at the marks: texts[0], a mark, texts[1], ... texts.back().
struct markedJson {
  std::vector<std::string> texts;  // one more than marks
  std::vector<bool> isPrice;       // per mark: the price, else the code
};

markedJson cutAtMarks(std::string_view json) {
  std::string code, price;
  appendJsonString(code, codeMark);
  appendJsonString(price, priceMark);
  markedJson cut;
  size_t from = 0;
  while (true) {
    size_t c = json.find(code, from), q = json.find(price, from);
    size_t at = std::min(c, q);
    if (at == std::string_view::npos) break;
    cut.texts.emplace_back(json.substr(from, at - from));
    cut.isPrice.push_back(at == q);
    from = at + (at == q ? price.size() : code.size());
  }
  cut.texts.emplace_back(json.substr(from));
  return cut;
}

// What every product of one name shares: the name, its lower case, and its attributes' JSON with
// a price and without one.
struct sharedByName {
  std::string name, lc;
  markedJson withPrice, withoutPrice;
};

}  // namespace

std::string ExampleProductName(int64_t i) { return exampleNameOf(exampleNameCombination(i)); }

Status Store::SeedExample(int64_t groupID, int64_t count, const ProgressFn& progress) {
  auto columns = Fields(groupID);
  if (!columns) return std::unexpected(columns.error());

  MutexLock lock(&mu_);
  cache_.erase(groupID);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // An index built once over the finished rows costs less than one kept up row by row. When the
  // new rows are most of the table, the products' indexes are dropped here and made again from
  // their own stored definitions before the commit: the file ends with the same schema and rows.
  std::vector<std::string> rebuild;
  {
    auto existing = db_->queryInt("SELECT COUNT(*) FROM products");
    if (!existing) return std::unexpected(existing.error());
    if (*existing < count) {
      auto dropped = db_->dropIndexesOf("products");
      if (!dropped) return std::unexpected(dropped.error());
      rebuild = std::move(*dropped);
    }
  }
  {
    auto st = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    int64_t t = nowMS();
    UIDMaker uids;
    // The names repeat (about ten thousand distinct ones): each is made, parsed and lower-cased
    // once, and its attributes encoded once around marks for the code and price. The parsers only
    // ever write their own columns, so their findings are laid over the code and price as
    // ApplyParsers would write them.
    std::vector<std::unique_ptr<sharedByName>> byName(exampleNameCombinations);
    std::string json;
    for (int64_t i = 0; i < count; ++i) {
      auto& shared = byName[exampleNameCombination(i)];
      if (!shared) {
        shared = std::make_unique<sharedByName>();
        shared->name = exampleNameOf(exampleNameCombination(i));
        shared->lc = text::ToLower(shared->name);
        AttrMap findings;
        ApplyParsers(*columns, shared->name, findings, false);
        for (bool priced : {true, false}) {
          AttrMap attrs;
          attrs.set("code", std::string(codeMark));
          if (priced) attrs.set("price", std::string(priceMark));
          for (const auto& c : *columns) {
            if (c.Parser.empty()) continue;
            const AttrValue* v = findings.find(c.Key);
            attrs.set(c.Key, v ? *v : AttrValue{});
          }
          auto encoded = encodeAttrs(attrs);
          if (!encoded) return std::unexpected(encoded.error());
          (priced ? shared->withPrice : shared->withoutPrice) = cutAtMarks(*encoded);
        }
      }
      char code[24];
      std::snprintf(code, sizeof code, "%05lld", static_cast<long long>(i + 1));
      std::string price;
      bool priced = i % 53 != 0;
      if (priced) {
        auto encoded = encodeValue("price", static_cast<double>((i * 37) % 30000 + 1000));
        if (!encoded) return std::unexpected(encoded.error());
        price = std::move(*encoded);
      }
      const markedJson& attrs = priced ? shared->withPrice : shared->withoutPrice;
      json.clear();
      for (size_t k = 0; k < attrs.isPrice.size(); ++k) {
        json += attrs.texts[k];
        if (attrs.isPrice[k]) json += price;
        else appendJsonString(json, code);
      }
      json += attrs.texts.back();
      std::string uid = uids.next();
      st->bindAll(sqlite::Kept{uid}, groupID, sqlite::Kept{shared->name}, sqlite::Kept{shared->lc},
                  sqlite::Kept{json}, t, t);
      if (auto res = st->run(); !res) return std::unexpected(res.error());
      st->reset();
      if (progress && i % progressEvery == 0) progress(i);
    }
  }
  for (const auto& sql : rebuild) {
    if (auto res = db_->exec(sql); !res) return res;
  }
  if (auto res = tx->commit(); !res) return std::unexpected(res.error());
  if (progress) progress(count);
  return {};
}

}  // namespace vemra
