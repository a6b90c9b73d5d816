/*
 * Takes a store through the life of groups and columns, from creation to deletion and restoring,
 * and compares what it reports with the rows in its database. The StoreTest fixture supplies the
 * store, and sql() reads or changes the file behind it, which also plays the part of another
 * program. Deleting marks rows instead of removing them, and restoring relies on those marks and
 * on the version times in updated_at. Several tests call Find first because that loads a group's
 * rows into a cache, which later writes must keep in step with the file.
 */
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

using testing::StoreTest;

// Keeps the order of the columns, so comparing its result checks their order as well as their
// keys.
std::vector<std::string> keysOf(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Key);
  return out;
}

TEST_F(StoreTest, GroupLifecycleKeepsSortOrderAndCounts) {
  EXPECT_TRUE(store->Groups().value().empty());
  int64_t a = store->CreateGroup("Парфюм", "perfume").value();
  int64_t b = store->CreateGroup("Прочее", "").value();
  int64_t c = store->CreateGroup("Удалённая", "").value();
  EXPECT_EQ(sql("SELECT sort FROM item_groups WHERE id=" + std::to_string(a)), "1");
  // Deleting c before d is made shows that its place is not given out again: a has sort 1, and d
  // gets 4 rather than 3.
  ASSERT_TRUE(store->DeleteGroup(c));
  int64_t d = store->CreateGroup("Новая", "").value();
  EXPECT_EQ(sql("SELECT sort FROM item_groups WHERE id=" + std::to_string(d)), "4") << "deleted groups count too";

  ASSERT_TRUE(store->RenameGroup(b, "Аксессуары"));
  ASSERT_TRUE(store->Insert(a, "one", {}));
  int64_t gone = store->Insert(a, "two", {}).value();
  ASSERT_TRUE(store->Delete(gone));

  auto groups = store->Groups().value();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Name, "Парфюм");
  EXPECT_EQ(groups[0].Preset, "perfume");
  // Two products were inserted and one was deleted; only the live one counts.
  EXPECT_EQ(groups[0].Count, 1);
  EXPECT_EQ(groups[1].Name, "Аксессуары");
  EXPECT_EQ(groups[2].ID, d);
  EXPECT_EQ(groups[0].UID.size(), 32u);

  auto fields = store->Fields(a).value();
  EXPECT_EQ(keysOf(fields), (std::vector<std::string>{"name", "code", "brand", "volume", "concentration", "tester",
                                                      "decant", "gender", "price"}));
  // Columns are numbered from 0, unlike groups, which start at 1, so the ninth column has sort 8.
  EXPECT_EQ(fields[8].Sort, 8);
  EXPECT_EQ(fields[4].Options.size(), 5u);
  EXPECT_TRUE(fields[0].System && fields[0].Required);
  EXPECT_EQ(fields[3].Unit, "мл");
  EXPECT_EQ(keysOf(store->Fields(b).value()), (std::vector<std::string>{"name", "code", "price"}));
}

// A deleted group comes back whole: its columns and products with their ids, uids and codes, as
// versions later than the deletion (to be sent); what was deleted before the group stays deleted.
TEST_F(StoreTest, RestoreGroupBringsBackWhatWasDeletedWithIt) {
  // This group is made first, so finding it at index 0 after the restore shows that g came back to
  // its old place behind it.
  int64_t keep = store->CreateGroup("Другая", "").value();
  int64_t g = store->CreateGroup("Парфюм", "perfume").value();
  int64_t live = store->Insert(g, "Chanel", AttrMap{{"code", std::string("00007")}}).value();
  int64_t gone = store->Insert(g, "Удалён раньше", {}).value();
  ASSERT_TRUE(store->Delete(gone));
  Field shelf;
  shelf.Title = "Полка";
  shelf.Type = "text";
  ASSERT_TRUE(store->AddField(g, shelf));
  std::string shelfKey = store->Fields(g).value().back().Key;
  ASSERT_TRUE(store->SetAttr(live, shelfKey, std::string("верх")));
  auto columnsBefore = keysOf(store->Fields(g).value());
  std::string uid = sql("SELECT uid FROM products WHERE id=" + std::to_string(live));
  ASSERT_TRUE(store->Find(Query{.GroupID = g, .Limit = 10}, store->Fields(g).value()));  // cache the group

  ASSERT_TRUE(store->DeleteGroup(g));
  // Read now, because restoring gives the group row a later updated_at and the time of the
  // deletion would be lost.
  std::string deletedAt = sql("SELECT updated_at FROM item_groups WHERE id=" + std::to_string(g));
  // With every dirty mark cleared after the deletion, the marks found below can only come from
  // RestoreGroup.
  for (const char* table : {"item_groups", "group_fields", "products"}) sql(std::string("UPDATE ") + table + " SET dirty=0");
  ASSERT_TRUE(store->RestoreGroup(g));

  ASSERT_EQ(store->Groups().value().size(), 2u);
  EXPECT_EQ(store->Groups().value()[0].ID, keep);
  EXPECT_EQ(keysOf(store->Fields(g).value()), columnsBefore);
  auto rows = store->Find(Query{.GroupID = g, .Limit = 10}, store->Fields(g).value()).value().Page;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, live);
  EXPECT_EQ(rows[0].UID, uid);
  EXPECT_EQ(rows[0].Value("code"), AttrValue(std::string("00007")));
  EXPECT_EQ(rows[0].Value(shelfKey), AttrValue(std::string("верх")));
  EXPECT_EQ(sql("SELECT deleted FROM products WHERE id=" + std::to_string(gone)), "1");
  for (const char* table : {"item_groups", "group_fields", "products"}) {
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE dirty=1 AND deleted=0 AND updated_at<=" +
                  deletedAt),
              "0")
        << table << ": every row brought back is a newer version";
  }
  // Just the live product: the one deleted before its group is neither brought back nor marked for
  // sending.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products WHERE dirty=1"), "1");
  ASSERT_TRUE(store->RestoreGroup(g)) << "a live group is left as it is";
}

// A product deleted just before its group, in the same millisecond (here: with a version a clock
// ahead gave it), stays deleted when the group comes back.
TEST_F(StoreTest, RestoreGroupLeavesAProductDeletedInTheSameMillisecondDeleted) {
  int64_t g = store->CreateGroup("Парфюм", "").value();
  int64_t live = store->Insert(g, "Chanel", {}).value();
  int64_t gone = store->Insert(g, "Удалён раньше", {}).value();
  ASSERT_TRUE(store->Delete(gone));
  const std::string ahead = "4102444800000";  // 2100-01-01, later than any clock here
  // Deleting a group stamps it one past a newest version. With the live product one behind this
  // time, that could land exactly on the version the earlier deletion already has, and a restore
  // that matched rows by time alone would then bring both products back.
  sql("UPDATE products SET updated_at=" + ahead + " WHERE id=" + std::to_string(gone));
  // SQL does the subtraction here; the "-1" is not part of the number's digits.
  sql("UPDATE products SET updated_at=" + ahead + "-1 WHERE id=" + std::to_string(live));

  ASSERT_TRUE(store->DeleteGroup(g));
  ASSERT_TRUE(store->RestoreGroup(g));

  auto rows = store->Find(Query{.GroupID = g, .Limit = 10}, store->Fields(g).value()).value().Page;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, live);
  EXPECT_EQ(sql("SELECT deleted FROM products WHERE id=" + std::to_string(gone)), "1");
}

// A deleted column comes back under its key with the values its products kept; a key taken
// meanwhile by another live column is an error, not a second column with one key.
TEST_F(StoreTest, RestoreFieldBringsBackItsValues) {
  int64_t g = store->CreateGroup("Парфюм", "").value();
  Field shelf;
  shelf.Title = "Полка";
  shelf.Type = "text";
  ASSERT_TRUE(store->AddField(g, shelf));
  // The store makes the key itself, so the column is read back to learn it; a new column comes
  // last.
  Field added = store->Fields(g).value().back();
  int64_t p = store->Insert(g, "Chanel", AttrMap{{added.Key, std::string("верх")}}).value();
  ASSERT_TRUE(store->DeleteField(added));
  EXPECT_EQ(keysOf(store->Fields(g).value()), (std::vector<std::string>{"name", "code", "price"}));
  // Nothing writes the value again after this, so it has to have stayed in the product while its
  // column was deleted.
  ASSERT_TRUE(store->RestoreField(added));
  auto columns = store->Fields(g).value();
  ASSERT_EQ(columns.back().Key, added.Key);
  EXPECT_EQ(columns.back().Title, "Полка");
  auto rows = store->Find(Query{.GroupID = g, .Limit = 10}, columns).value().Page;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, p);
  EXPECT_EQ(rows[0].Value(added.Key), AttrValue(std::string("верх")));

  ASSERT_TRUE(store->DeleteField(added));
  // Deleting the column changed its stored key, which leaves the old one free, and `added` still
  // holds that old key. Index 2 is the price column, since the live columns are now name, code and
  // price.
  sql("UPDATE group_fields SET key='" + added.Key + "' WHERE id=" + std::to_string(store->Fields(g).value()[2].ID));
  EXPECT_FALSE(store->RestoreField(added));
}

TEST_F(StoreTest, DeleteGroupMarksEverythingWithOneTime) {
  int64_t g = store->CreateGroup("Парфюм", "").value();
  int64_t p = store->Insert(g, "Chanel", {}).value();
  ASSERT_TRUE(store->Find(Query{.GroupID = g, .Limit = 10}, store->Fields(g).value()));  // cache the group
  // A version received from a computer whose clock runs ahead: the deletion still comes after it.
  const int64_t ahead = nowMS() + 600000;
  // The local clock is now ten minutes (600000 ms) behind this product, so a deletion stamped with
  // the current time would look older than the product.
  sql("UPDATE products SET updated_at=" + std::to_string(ahead) + " WHERE id=" + std::to_string(p));
  ASSERT_TRUE(store->DeleteGroup(g));

  std::string t = sql("SELECT updated_at FROM item_groups WHERE id=" + std::to_string(g));
  EXPECT_EQ(t, std::to_string(ahead + 1));
  // SQL joins three flags into one text: "111" means deleted, marked for sending, and stamped with
  // the same time as the group row.
  EXPECT_EQ(sql("SELECT deleted || dirty || (updated_at=" + t + ") FROM products WHERE id=" + std::to_string(p)),
            "111");
  // The three are the base columns name, code and price that an empty preset gives.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM group_fields WHERE deleted=1 AND updated_at=" + t), "3");
  // The group was cached before the deletion, so a nonzero total would mean that its cached rows
  // outlived it.
  EXPECT_EQ(store->Find(Query{.GroupID = g, .Limit = 10}, {}).value().Total, 0);
  EXPECT_TRUE(store->Groups().value().empty());
}

// The trigger lets the other columns through, so rows may already be written when the price column
// fails. Both counts of zero show that the group and its columns are made in one transaction.
TEST_F(StoreTest, CreateGroupRollsBackWhenAColumnFails) {
  // A failing column insert (here forced by a trigger) must leave no part of the group.
  sql("CREATE TRIGGER no_price BEFORE INSERT ON group_fields WHEN NEW.key='price' "
      "BEGIN SELECT RAISE(ABORT, 'price refused'); END");
  auto id = store->CreateGroup("Парфюм", "perfume");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "price refused");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM item_groups"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM group_fields"), "0");
}

TEST_F(StoreTest, ColumnLifecycle) {
  int64_t g = store->CreateGroup("Товары", "").value();
  Field f;
  // AddField takes no notice of this key and makes its own: a "c" followed by lower-case letters
  // and digits. The same field is added twice to show that two columns with equal titles still get
  // different keys.
  f.Key = "ignored";
  f.Title = "Цвет";
  f.Type = "select";
  f.Options = {"красный", "синий"};
  ASSERT_TRUE(store->AddField(g, f));
  ASSERT_TRUE(store->AddField(g, f));
  auto fields = store->Fields(g).value();
  ASSERT_EQ(fields.size(), 5u);
  Field added = fields[3], second = fields[4];
  EXPECT_NE(added.Key, second.Key);
  EXPECT_EQ(added.Key[0], 'c');
  EXPECT_TRUE(std::all_of(added.Key.begin(), added.Key.end(),
                          [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }));
  EXPECT_EQ(added.Sort, 3);
  EXPECT_EQ(second.Sort, 4);
  EXPECT_EQ(added.Options, (std::vector<std::string>{"красный", "синий"}));

  // Title, required, unit and options change; key and type do not.
  Field changed = added;
  changed.Title = "Оттенок";
  changed.Required = true;
  // Products keep their values under the column's key, so a changed key would cut the column off
  // from them. UpdateField ignores the key and the type it is given.
  changed.Key = "hacked";
  changed.Type = "number";
  changed.Options = {"a|b"};
  ASSERT_TRUE(store->UpdateField(changed));
  Field now = store->Fields(g).value()[3];
  EXPECT_EQ(now.Title, "Оттенок");
  EXPECT_TRUE(now.Required);
  EXPECT_EQ(now.Key, added.Key);
  EXPECT_EQ(now.Type, "select");
  EXPECT_EQ(now.Options, (std::vector<std::string>{"a", "b"})) << "an option with | comes back as two";

  // The suffix frees the key for another live column. hex() writes two digits for each of the
  // uid's last four characters, so the key ends in "_del" and eight digits.
  ASSERT_TRUE(store->DeleteField(now));
  EXPECT_EQ(sql("SELECT key || ' ' || deleted FROM group_fields WHERE id=" + std::to_string(now.ID)),
            now.Key + "_del" +
                sql("SELECT lower(hex(substr(uid, -4))) FROM group_fields WHERE id=" + std::to_string(now.ID)) + " 1")
      << "made of the column's uid, so every computer gives it the same key";
  EXPECT_EQ(store->Fields(g).value().size(), 4u);

  // `fields` was read before the deletion above, and its index 2 is the price, a base column.
  auto system = store->DeleteField(fields[2]);
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().text(), "базовую колонку «Цена» удалить нельзя");
  EXPECT_EQ(store->Fields(g).value().size(), 4u);

  // Operations on ids that match nothing change nothing and report nothing.
  Field ghost;
  ghost.ID = 9999;
  EXPECT_TRUE(store->UpdateField(ghost));
  EXPECT_TRUE(store->DeleteField(ghost));
  EXPECT_TRUE(store->RenameGroup(9999, "x"));
  EXPECT_TRUE(store->DeleteGroup(9999));
}

}  // namespace

// The count of a loaded group comes from its cached rows: every kind of write, and another
// program's, must leave it equal to the file's.
TEST_F(StoreTest, CountsOfLoadedGroupsFollowEveryWrite) {
  int64_t g = store->CreateGroup("Товары", "").value();
  int64_t other = store->CreateGroup("Другие", "").value();
  auto columns = store->Fields(g).value();
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(store->Insert(g, "товар " + std::to_string(i), {}).value());
  ASSERT_TRUE(store->Find(Query{.GroupID = g, .Limit = 1}, columns));  // loaded
  // Reads the counts from the store, then counts the live products in the file in the same group
  // order and compares the two. The store's text is returned so that each step can also be checked
  // against exact numbers.
  auto counts = [&] {
    std::string out;
    auto groups = store->Groups().value();
    for (const auto& group : groups) out += std::to_string(group.Count) + " ";
    std::string file = sql("SELECT group_concat(n, ' ') FROM (SELECT (SELECT COUNT(*) FROM products p WHERE "
                           "p.group_id=g.id AND p.deleted=0) AS n FROM item_groups g WHERE g.deleted=0 "
                           "ORDER BY g.sort, g.uid)");
    // The loop leaves a space after its last count, which group_concat does not.
    EXPECT_EQ(out, file + " ");
    return out;
  };
  EXPECT_EQ(counts(), "6 0 ");
  ASSERT_TRUE(store->Delete(ids[0]));
  EXPECT_EQ(counts(), "5 0 ");
  ASSERT_TRUE(store->DeleteProducts({ids[1], ids[2]}));
  EXPECT_EQ(counts(), "3 0 ");
  ASSERT_TRUE(store->Restore(ids[0]));
  EXPECT_EQ(counts(), "4 0 ");
  ASSERT_TRUE(store->Find(Query{.GroupID = g, .Limit = 1}, columns));  // loaded again
  // No Find has loaded this group, so its count is checked beside that of a loaded one.
  ASSERT_TRUE(store->Insert(other, "чужой", {}));
  EXPECT_EQ(counts(), "4 1 ");
  // This write goes past the store, which has to notice the change in the file and drop what it
  // cached.
  sql("UPDATE products SET deleted=1 WHERE id=" + std::to_string(ids[3]));  // another program
  EXPECT_EQ(counts(), "3 1 ");
}

}  // namespace vemra

namespace vemra {

// With a limit, a group of more products than the limit is left uncounted, unless its rows are
// cached; deleted products never count, not even towards the limit.
TEST_F(StoreTest, GroupsCountUpToALimitUnlessCached) {
  struct Case {
    int live;
    int deleted;
    int64_t limit;
    int64_t count;
  };
  // A count equal to the limit is still given: three products with limit 3 count as 3, four are
  // left uncounted. With limit 0 an empty group still gives 0. In the last case the file holds
  // eight rows, but only the three live ones are held against the limit.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, Store::uncountedGroup},
      {3, 0, 3, 3},
      {4, 0, 3, Store::uncountedGroup},
      {3, 5, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.live << " live, " << c.deleted << " deleted, limit " << c.limit);
    int64_t g = store->CreateGroup("Товары", "").value();
    for (int i = 0; i < c.live + c.deleted; ++i) {
      int64_t id = store->Insert(g, "товар " + std::to_string(i), {}).value();
      // The first c.live products stay and the rest are deleted: with 3 live and 5 deleted,
      // products 0 to 2 remain.
      if (i >= c.live) {
        ASSERT_TRUE(store->Delete(id));
      }
    }
    auto countOf = [&](std::optional<int64_t> limit) {
      auto groups = store->Groups(limit).value();
      for (const auto& group : groups) {
        if (group.ID == g) return group.Count;
      }
      // Reached only when the group is not listed; -2 can't be taken for a real count. The braces
      // give both returns one type, which a lambda without a declared return type needs.
      return int64_t{-2};
    };
    // Both uncached checks have to come before the Find below: once the rows are loaded, the count
    // is given even beyond the limit.
    EXPECT_EQ(countOf(c.limit), c.count);
    EXPECT_EQ(countOf(std::nullopt), c.live);
    ASSERT_TRUE(store->Find(Query{.GroupID = g, .Limit = 1}, store->Fields(g).value()));  // loaded
    EXPECT_EQ(countOf(c.limit), c.live) << "a cached group's count costs nothing";
    ASSERT_TRUE(store->DeleteGroup(g));
  }
}

}  // namespace vemra
