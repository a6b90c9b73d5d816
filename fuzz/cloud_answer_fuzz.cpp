// Reading an answer to a Changes request from arbitrary bytes, through the function the client
// runs once the exchange is over. Checks: it never crashes or recurses without bound, and fails
// only with an error text; a page it gives holds only what the catalogue can keep: every
// product's attributes are written by encodeAttrs and read back from that text as an equal map;
// and the page, sent again as an answer, reads back as an equal page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cloud/cloud.h"
#include "core/store/attrs_json.h"
#include "fuzz/check.h"

using namespace vemra;

namespace {

bool sameGroups(const std::vector<SyncGroup>& a, const std::vector<SyncGroup>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.UID != y.UID || x.Name != y.Name || x.Preset != y.Preset || x.Sort != y.Sort || x.UpdatedAt != y.UpdatedAt ||
        x.Deleted != y.Deleted) {
      return false;
    }
  }
  return true;
}

bool sameFields(const std::vector<SyncField>& a, const std::vector<SyncField>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.UID != y.UID || x.GroupUID != y.GroupUID || x.Key != y.Key || x.Title != y.Title || x.Type != y.Type ||
        x.Unit != y.Unit || x.Required != y.Required || x.System != y.System || x.Options != y.Options ||
        x.Parser != y.Parser || x.Sort != y.Sort || x.UpdatedAt != y.UpdatedAt || x.Deleted != y.Deleted) {
      return false;
    }
  }
  return true;
}

bool sameProducts(const std::vector<SyncProduct>& a, const std::vector<SyncProduct>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.UID != y.UID || x.GroupUID != y.GroupUID || x.Name != y.Name || !(x.Attrs == y.Attrs) ||
        x.CreatedAt != y.CreatedAt || x.UpdatedAt != y.UpdatedAt || x.Deleted != y.Deleted) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = parseChangesAnswer(200, body);
  if (!page) {
    FUZZ_CHECK(!page.error().text().empty());
    return 0;
  }
  for (const auto& p : page->Batch.Products) {
    auto stored = encodeAttrs(p.Attrs);
    FUZZ_CHECK(stored);
    auto back = decodeAttrs(*stored);
    FUZZ_CHECK(back);
    FUZZ_CHECK(*back == p.Attrs.withoutAbsent());
  }

  std::string again = encodeBatch(page->Batch);
  FUZZ_CHECK(!again.empty() && again.back() == '}');
  again.pop_back();
  again += ",\"ok\":true,\"next\":" + std::to_string(page->Next) + ",\"more\":" + (page->More ? "true" : "false") + "}";
  auto reread = parseChangesAnswer(200, again);
  if (!reread) std::fprintf(stderr, "%s\n", reread.error().text().c_str());
  FUZZ_CHECK(reread);
  FUZZ_CHECK(reread->Next == page->Next && reread->More == page->More);
  FUZZ_CHECK(sameGroups(reread->Batch.Groups, page->Batch.Groups));
  FUZZ_CHECK(sameFields(reread->Batch.Fields, page->Batch.Fields));
  FUZZ_CHECK(sameProducts(reread->Batch.Products, page->Batch.Products));
  return 0;
}
