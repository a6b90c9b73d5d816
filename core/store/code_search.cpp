#include "core/store/code_search.h"

#include <algorithm>
#include <limits>

#include "core/labels/barcode.h"
#include "core/text/text.h"

namespace vemra {

namespace {

constexpr int64_t everything = std::numeric_limits<int64_t>::max() / 2;

bool lists(const FindResult& result, int64_t id) {
  return std::ranges::any_of(result.Page, [id](const Product& p) { return p.ID == id; });
}

}  // namespace

Result<FindResult> FindWithCode(Store& store, const Query& query, const std::vector<Field>& columns) {
  std::string code(text::TrimSpace(query.Search));
  if (code.empty() || query.Limit <= 0) return store.Find(query, columns);
  auto found = store.ProductWithCode(query.GroupID, code);
  if (!found) return std::unexpected(found.error());
  if (!*found && labels::IsValidEan13(code)) {
    // A code of 12 digits is printed as an EAN-13 with its check digit added: a scanner reads 13.
    found = store.ProductWithCode(query.GroupID, std::string_view(code).substr(0, 12));
    if (!found) return std::unexpected(found.error());
  }
  if (!*found) return store.Find(query, columns);
  const Product& owner = **found;

  // The filter, asked of the query engine: the products named like the owner that pass it.
  if (!text::TrimSpace(query.FilterVal).empty()) {
    auto passing = store.Find(Query{.GroupID = query.GroupID, .Search = owner.Name, .FilterKey = query.FilterKey,
                                    .FilterVal = query.FilterVal, .Limit = everything},
                              columns);
    if (!passing) return std::unexpected(passing.error());
    if (!lists(*passing, owner.ID)) return store.Find(query, columns);
  }
  // Whether the owner is among the name matches as well (its name holds the code): the products
  // with that code whose names match.
  auto alsoNamed = store.Find(
      Query{.GroupID = query.GroupID, .Search = query.Search, .FilterKey = "code", .FilterVal = code, .Limit = everything},
      columns);
  if (!alsoNamed) return std::unexpected(alsoNamed.error());
  bool named = lists(*alsoNamed, owner.ID);

  // The list is the owner, then the name matches without it: position k > 0 is name match k - 1.
  int64_t offset = std::max<int64_t>(query.Offset, 0);
  int64_t from = std::max<int64_t>(offset - 1, 0);
  int64_t count = offset == 0 ? query.Limit - 1 : query.Limit;
  Query names = query;
  if (named) {
    // Rare: read the matches up to the page, so the owner can be taken out wherever it stands.
    names.Offset = 0;
    names.Limit = from + count + 1;
  } else {
    names.Offset = from;
    names.Limit = count;
  }
  auto matches = store.Find(names, columns);
  if (!matches) return std::unexpected(matches.error());
  FindResult result;
  result.Elapsed = matches->Elapsed;
  result.Total = matches->Total + (named ? 0 : 1);
  std::vector<Product> rest = std::move(matches->Page);
  if (named) {
    std::erase_if(rest, [&owner](const Product& p) { return p.ID == owner.ID; });
    rest.erase(rest.begin(), rest.begin() + std::min<int64_t>(from, static_cast<int64_t>(rest.size())));
    if (static_cast<int64_t>(rest.size()) > count) rest.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
  }
  if (offset == 0) result.Page.push_back(owner);
  for (auto& p : rest) result.Page.push_back(std::move(p));
  return result;
}

}  // namespace vemra
