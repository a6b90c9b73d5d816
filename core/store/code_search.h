#pragma once
// A search that also knows product codes: a scanned barcode finds its product.

#include <vector>

#include "core/store/store.h"

namespace vemra {

// Store::Find, except that when the search text is exactly the code of a live product of the group
// that passes the filter, that product comes first, before the name matches, and is counted and
// listed once even when its name matches too. Paging stays consistent across pages.
Result<FindResult> FindWithCode(Store& store, const Query& query, const std::vector<Field>& columns);

}  // namespace vemra
