// Values typed here that a later edit of the same cell on another computer replaced: kept by the
// sync engine as it merges (overwritten_edits), listed for the user to put one back or forget it.

#include "core/store/attrs_json.h"
#include "core/store/store.h"

namespace vemra {

Result<std::vector<OverwrittenEdit>> Store::OverwrittenEdits() {
  auto st = db_->prepare(
      "SELECT o.id, p.id, p.group_id, p.name, o.key, o.value, p.attrs, o.edited_at, o.replaced_at, o.device, "
      "(SELECT f.title FROM group_fields f WHERE f.group_id=p.group_id AND f.key=o.key AND f.deleted=0) "
      "FROM overwritten_edits o JOIN products p ON p.uid=o.product_uid "
      "JOIN item_groups g ON g.id=p.group_id WHERE p.deleted=0 AND g.deleted=0 ORDER BY o.id DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<OverwrittenEdit> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    OverwrittenEdit e;
    e.ID = st->i64(0);
    e.ProductID = st->i64(1);
    e.GroupID = st->i64(2);
    e.ProductName = st->text(3);
    e.Key = st->text(4);
    if (auto kept = decodeAttrs(st->text(5))) {
      if (const AttrValue* v = kept->find("v")) e.Value = *v;
    }
    if (e.Key == NameKey) {
      e.Current = e.ProductName;
    } else if (auto attrs = decodeAttrs(st->text(6))) {
      if (const AttrValue* v = attrs->find(e.Key)) e.Current = *v;
    }
    e.EditedAt = st->i64(7);
    e.ReplacedAt = st->i64(8);
    e.Device = st->text(9);
    e.ColumnTitle = st->isNull(10) ? std::string() : std::string(st->text(10));
    out.push_back(std::move(e));
  }
  return out;
}

int64_t Store::OverwrittenCount() {
  auto edits = OverwrittenEdits();
  return edits ? static_cast<int64_t>(edits->size()) : 0;
}

Status Store::ForgetOverwritten(int64_t id) { return db_->exec("DELETE FROM overwritten_edits WHERE id=?", id); }

}  // namespace vemra
