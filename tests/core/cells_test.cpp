// The cell merge on its own: any order and any repetition of merges gives one row, a change made
// here is told from what came with the stamps, and a lost value is told apart by who typed it.

#include "core/sync/cells.h"

#include <gtest/gtest.h>

#include <random>

namespace vemra::cells {
namespace {

// A random version of one product's row: a few cells out of a small set, values and stamps
// drawn from small ranges so that equal stamps with different values happen often.
Row randomRow(std::mt19937& rng) {
  static const char* names[] = {"attrs.brand", "attrs.note", "attrs.price", "deleted", "group_uid", "name"};
  Row row;
  for (const char* name : names) {
    if (rng() % 3 == 0) continue;
    Cell c{name, AttrValue{}, static_cast<Stamp>(rng() % 5)};
    std::string n = name;
    if (n == "deleted") c.value = rng() % 2 == 0;
    else if (n == "attrs.price") c.value = rng() % 2 ? AttrValue(static_cast<double>(rng() % 3)) : AttrValue{};
    else c.value = std::string(1, static_cast<char>('a' + rng() % 3));
    row.push_back(std::move(c));
  }
  Normalise(row);
  return row;
}

TEST(Cells, MergeIsCommutativeAssociativeAndIdempotent) {
  std::mt19937 rng(20261218);
  for (int i = 0; i < 20000; ++i) {
    Row a = randomRow(rng), b = randomRow(rng), c = randomRow(rng);
    SCOPED_TRACE(i);
    ASSERT_EQ(Merge(a, b), Merge(b, a));
    ASSERT_EQ(Merge(Merge(a, b), c), Merge(a, Merge(b, c)));
    ASSERT_EQ(Merge(a, a), a);
    ASSERT_EQ(Merge(Merge(a, b), b), Merge(a, b));
  }
}

TEST(Cells, TheLaterStampWinsAndEqualStampsGoToTheGreaterValue) {
  Row a{{"name", std::string("Шанель"), 10}, {"attrs.price", 5.0, 30}};
  Row b{{"name", std::string("Диор"), 20}, {"attrs.price", 7.0, 30}};
  Row merged = Merge(a, b);
  EXPECT_EQ(std::get<std::string>(merged[1].value), "Диор");
  EXPECT_EQ(std::get<double>(merged[0].value), 7.0);
}

TEST(Cells, AnEditLaterThanADeletionKeepsTheRowAlive) {
  Row deleted{{"deleted", true, 50}, {"name", std::string("A"), 10}};
  Row edited{{"deleted", false, 10}, {"name", std::string("B"), 60}};
  Row merged = Merge(deleted, edited);
  EXPECT_EQ(merged[0].value, AttrValue(false));
  EXPECT_EQ(merged[0].stamp, 60);
  Row earlierEdit{{"deleted", false, 10}, {"name", std::string("B"), 40}};
  EXPECT_EQ(Merge(deleted, earlierEdit)[0].value, AttrValue(true));
}

TEST(Cells, AChangeMadeHereTakesANewStampAfterTheOneItHad) {
  Row clean{{"attrs.price", 5.0, 1000}, {"name", std::string("A"), 1000}};
  auto remembered = DecodeRemembered(EncodeRemembered(RememberRow(clean)));
  Clock clock{.offset = -500, .localNow = 1200};
  // The price changed here at local time 1100: service time 600, but never before what it had.
  Row local = LocalRow({{"attrs.price", 6.0}, {"name", std::string("A")}}, remembered, true, 1100, 0, clock);
  EXPECT_EQ(local[0].stamp, 1001);
  EXPECT_TRUE(local[0].own);
  EXPECT_EQ(local[0].before, 1000);
  EXPECT_EQ(local[1].stamp, 1000);
  EXPECT_FALSE(local[1].own);
  // Cleared here: an absent cell with a new stamp.
  Row cleared = LocalRow({{"name", std::string("A")}}, remembered, true, 1100, 0, clock);
  EXPECT_TRUE(IsAbsent(cleared[0].value));
  EXPECT_TRUE(cleared[0].own);
  // A clean row that never had stamps: every cell at the row's time.
  Row legacy = LocalRow({{"name", std::string("A")}}, {}, false, 1100, 777, clock);
  EXPECT_EQ(legacy[0].stamp, 777);
  // Own cells and what they replaced survive being stored.
  auto again = DecodeRemembered(EncodeRemembered(RememberRow(local)));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].own);
  EXPECT_EQ(again[0].before, 1000);
}

TEST(Cells, ALostValueIsToldByWhoTypedIt) {
  Row local{{"attrs.price", 5.0, 100, true, 50}};
  // A later edit from elsewhere beats the value typed here.
  Row later{{"attrs.price", 7.0, 200}};
  auto lost = Replaced(local, later, Merge(local, later));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].typedHere);
  EXPECT_EQ(lost[0].cell.value, AttrValue(5.0));
  // An earlier edit from elsewhere that this copy had not seen loses to the one typed here.
  Row unseen{{"attrs.price", 7.0, 80}};
  lost = Replaced(local, unseen, Merge(local, unseen));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_FALSE(lost[0].typedHere);
  EXPECT_EQ(lost[0].cell.value, AttrValue(7.0));
  // One it had seen (the value it changed) is no loss.
  Row seen{{"attrs.price", 7.0, 50}};
  EXPECT_TRUE(Replaced(local, seen, Merge(local, seen)).empty());
}

}  // namespace
}  // namespace vemra::cells
