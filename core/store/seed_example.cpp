// The example catalogue: a deterministic stream of perfume products written like typed ones.

#include <array>
#include <cstdio>
#include <unordered_map>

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

}  // namespace

std::string ExampleProductName(int64_t i) {
  const std::array<std::string_view, 4> words = {
      exampleBrands[static_cast<size_t>(i % 11)], exampleFragrances[static_cast<size_t>((i / 11) % 20)],
      exampleConcentrations[static_cast<size_t>((i / 3) % 6)], exampleVolumes[static_cast<size_t>((i / 7) % 8)]};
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

Status Store::SeedExample(int64_t groupID, int64_t count, const ProgressFn& progress) {
  auto columns = Fields(groupID);
  if (!columns) return std::unexpected(columns.error());

  std::lock_guard lock(mu_);
  cache_.erase(groupID);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  {
    auto st = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    int64_t t = nowMS();
    UIDMaker uids;
    // The names repeat (a few thousand distinct ones): each is parsed and lower-cased once. The
    // parsers only ever write their own columns, so their findings are laid over each product's
    // code and price as ApplyParsers would write them.
    struct parsedName {
      std::string lc;
      std::vector<std::pair<std::string, AttrValue>> found;  // every parser column, absent included
    };
    std::unordered_map<std::string, parsedName> parsed;
    for (int64_t i = 0; i < count; ++i) {
      std::string name = ExampleProductName(i);
      auto [it, fresh] = parsed.try_emplace(name);
      if (fresh) {
        AttrMap findings;
        ApplyParsers(*columns, name, findings, false);
        it->second.lc = text::ToLower(name);
        for (const auto& c : *columns) {
          if (c.Parser.empty()) continue;
          const AttrValue* v = findings.find(c.Key);
          it->second.found.emplace_back(c.Key, v ? *v : AttrValue{});
        }
      }
      AttrMap attrs;
      char code[24];
      std::snprintf(code, sizeof code, "%05lld", static_cast<long long>(i + 1));
      attrs.set("code", std::string(code));
      if (i % 53 != 0) attrs.set("price", static_cast<double>((i * 37) % 30000 + 1000));
      for (const auto& [key, value] : it->second.found) attrs.set(key, value);
      auto json = encodeAttrs(attrs);
      if (!json) return std::unexpected(json.error());
      st->bindAll(uids.next(), groupID, name, it->second.lc, *json, t, t);
      if (auto res = st->run(); !res) return std::unexpected(res.error());
      st->reset();
      if (progress && i % progressEvery == 0) progress(i);
    }
  }
  if (auto res = tx->commit(); !res) return std::unexpected(res.error());
  if (progress) progress(count);
  return {};
}

}  // namespace vemra
