// Imports from spreadsheet files: many columns and products written as one step, and taken back
// as one.

#include "core/base/versions.h"
#include "core/store/attrs_json.h"
#include "core/store/column_rules.h"
#include "core/store/product_size.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {

Result<ImportReceipt> Store::Import(int64_t groupID, const std::vector<Field>& newColumns,
                                    const std::vector<Field>& changedColumns, const std::vector<ImportedRow>& rows,
                                    const ImportProgressFn& progress) {
  return ImportAndUpdate(groupID, newColumns, changedColumns, rows, {}, progress);
}

// Writes new columns, changed options, new products and updates of existing ones in one
// transaction, so an early return on any error leaves none of them. The receipt gathers on the way
// what UndoImport and RedoImport work from: the ids of the rows made here, and the options and
// products before and after.
Result<ImportReceipt> Store::ImportAndUpdate(int64_t groupID, const std::vector<Field>& newColumns,
                                             const std::vector<Field>& changedColumns,
                                             const std::vector<ImportedRow>& rows,
                                             const std::vector<ImportReceipt::ProductChange>& updates,
                                             const ImportProgressFn& progress) {
  ImportReceipt receipt;
  receipt.GroupID = groupID;
  receipt.Updated = updates;
  MutexLock lock(&mu_);
  // The cached group is dropped before the write: a rolled-back import leaves nothing to undo
  // there, and the next query loads what the file holds.
  cache_.erase(groupID);
  // A large import touches every page of the products' indexes over and over: a page cache that
  // holds them saves reading them back from the disk. Set back to the usual size when done.
  bool large = rows.size() > 50000;
  // A negative size is in KiB: 262144 is 256 MiB, and the 16384 below is 16 MiB. The result is
  // dropped because a refusal costs only speed.
  if (large) (void)db_->exec("PRAGMA cache_size=-262144");
  // Declared before the transaction and so destroyed after it: the usual size comes back once the
  // commit or rollback is over, on every way out of the method.
  struct cacheBack {
    sqlite::Connection* db;
    bool on;
    ~cacheBack() {
      if (on) (void)db->exec("PRAGMA cache_size=-16384");
    }
  } restore{db_.get(), large};
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());

  // Deleted columns count in the maximum too. With a highest sort of 7, two new columns get 8 and
  // 9; in a group without columns the first gets 1.
  auto sort = db_->queryInt("SELECT COALESCE(MAX(sort), 0) + 1 FROM group_fields WHERE group_id=?", groupID);
  if (!sort) return std::unexpected(sort.error());
  for (size_t i = 0; i < newColumns.size(); ++i) {
    if (auto st = insertField(*db_, groupID, *sort + static_cast<int64_t>(i), newColumns[i]); !st) {
      return std::unexpected(st.error());
    }
    // Read straight after the insert, before another insert on this connection replaces the id.
    receipt.FieldIDs.push_back(db_->lastInsertId());
  }
  for (const Field& f : changedColumns) {
    // The old options must be read before the update overwrites them, as undo puts them back from
    // the receipt. An id that isn't in the table adds no entry, and the update then matches no
    // row.
    auto before = db_->prepare("SELECT options FROM group_fields WHERE id=?");
    if (!before) return std::unexpected(before.error());
    before->bindAll(f.ID);
    auto found = before->step();
    if (!found) return std::unexpected(found.error());
    if (*found) receipt.ChangedOptions.push_back({f.ID, splitOptions(before->text(0)), f.Options});
    if (auto st = db_->exec("UPDATE group_fields SET options=?, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
                            joinOptions(f.Options), nowMS(), f.ID);
        !st) {
      return std::unexpected(st.error());
    }
  }

  {
    auto st = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    // One time for the whole import: all its new products share created_at and updated_at.
    int64_t t = nowMS();
    std::string lower;
    UIDMaker uids;  // the random source asked once, not once a row
    receipt.ProductIDs.reserve(rows.size());
    for (size_t done = 0; done < rows.size(); ++done) {
      // The last row goes in first, so the first row of the file ends up as the newest product. Of
      // three rows, rows[2], rows[1] and rows[0] are written in turn, and ProductIDs keeps that
      // reversed order.
      const ImportedRow& r = rows[rows.size() - 1 - done];
      auto json = encodeAttrs(r.Attrs);
      if (!json) return std::unexpected(json.error());
      // The size is known only once the attributes are encoded, so a row that is too big fails
      // here, and the rows before it are rolled back with it.
      if (ProductTooBig(r.Name, json->size())) return fail(ProductTooBigText(r.Name));
      text::ToLowerInto(r.Name, lower);
      st->bindAll(uids.next(), groupID, r.Name, lower, *json, t, t);
      if (auto res = st->run(); !res) return std::unexpected(res.error());
      receipt.ProductIDs.push_back(db_->lastInsertId());
      st->reset();
      // Asked after rows 1, 1001, 2001 and so on, with the count before that row (0, 1000, 2000).
      // An answer of false cancels the import, and the rows written so far go with the
      // transaction.
      if (progress && done % 1000 == 0 && !progress(static_cast<int64_t>(done))) {
        return fail("импорт отменён");
      }
    }
  }
  // Inside the same transaction, so the updates of existing products stand or fall with the new
  // rows.
  if (auto st = setUpdatedProducts(receipt, true); !st) return std::unexpected(st.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  // The import is committed by now, so the answer to this last call is not looked at.
  if (progress) progress(static_cast<int64_t>(rows.size()));
  return receipt;
}

// Writes one side of each recorded change: After for an import or a redo, Before for an undo. The
// name and all attributes are replaced as a whole, not merged with what the row holds now. It
// opens no transaction itself; the callers run it within theirs.
Status Store::setUpdatedProducts(const ImportReceipt& receipt, bool imported) {
  if (receipt.Updated.empty()) return {};
  auto st = db_->prepare("UPDATE products SET name=?, name_lc=?, attrs=?, updated_at=" + nextVersionSQL +
                         ", dirty=1 WHERE id=?");
  if (!st) return std::unexpected(st.error());
  int64_t t = nowMS();
  std::string lower;
  for (const auto& change : receipt.Updated) {
    const std::string& name = imported ? change.NameAfter : change.NameBefore;
    auto json = encodeAttrs(imported ? change.After : change.Before);
    if (!json) return std::unexpected(json.error());
    if (ProductTooBig(name, json->size())) return fail(ProductTooBigText(name));
    // name_lc is derived from the name, so both are written together.
    text::ToLowerInto(name, lower);
    st->bindAll(name, lower, *json, t, change.ID);
    if (auto res = st->run(); !res) return std::unexpected(res.error());
    st->reset();
  }
  return {};
}

// Takes an import back in one transaction. Its products and columns are only marked as deleted and
// keep their ids, which is what lets RedoImport find them again through the same receipt.
Status Store::UndoImport(const ImportReceipt& receipt) {
  MutexLock lock(&mu_);
  cache_.erase(receipt.GroupID);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  int64_t t = nowMS();
  if (auto st = setDeletedLocked(receipt.ProductIDs, true); !st) return st;
  for (int64_t id : receipt.FieldIDs) {
    // The condition deleted=0 skips a column deleted since the import; without it the key would
    // get the suffix a second time.
    if (auto st = db_->exec("UPDATE group_fields SET deleted=1, key=" + std::string(deletedKeySQL) +
                                ", updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=? AND deleted=0",
                            t, id);
        !st) {
      return st;
    }
  }
  if (auto st = setImportedOptions(receipt, false); !st) return st;
  if (auto st = setUpdatedProducts(receipt, false); !st) return st;
  return tx->commit();
}

// The mirror of UndoImport: the same steps in the same order, with the After side of each change.
// Columns that are live already are passed over by deleted=1.
Status Store::RedoImport(const ImportReceipt& receipt) {
  MutexLock lock(&mu_);
  cache_.erase(receipt.GroupID);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  int64_t t = nowMS();
  if (auto st = setDeletedLocked(receipt.ProductIDs, false); !st) return st;
  for (int64_t id : receipt.FieldIDs) {
    if (auto st = db_->exec("UPDATE group_fields SET deleted=0, key=" + std::string(revivedKeySQL) +
                                ", updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=? AND deleted=1",
                            t, id);
        !st) {
      return st;
    }
  }
  if (auto st = setImportedOptions(receipt, true); !st) return st;
  if (auto st = setUpdatedProducts(receipt, true); !st) return st;
  return tx->commit();
}

// Sets each changed column's options to the list after the import or the one before it. Needs the
// caller's transaction to be undone as a whole when a later step fails.
Status Store::setImportedOptions(const ImportReceipt& receipt, bool imported) {
  for (const auto& change : receipt.ChangedOptions) {
    if (auto st = db_->exec("UPDATE group_fields SET options=?, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
                            joinOptions(imported ? change.After : change.Before), nowMS(), change.FieldID);
        !st) {
      return st;
    }
  }
  return {};
}

// Collects codes over all groups, not one, in no set order; a code that several products share
// appears once for each. A product without a code gives NULL in json_extract and is left out, as
// is an empty code.
Result<std::vector<std::string>> Store::LiveCodes() {
  auto st = db_->prepare(
      "SELECT json_extract(attrs,'$.code') AS c FROM products WHERE deleted=0 AND c IS NOT NULL AND c<>''");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.emplace_back(st->text(0));
  }
  return out;
}

}  // namespace vemra
