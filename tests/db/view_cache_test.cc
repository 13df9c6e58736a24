// Views find their index and statistics cells in a cache shared by the
// values of one lineage: the same view asked twice is built once, an as-of
// view of a later value reuses its predecessor's, and whatever is shared
// shows exactly what a fresh build of that view shows. Values that step off
// the line (a second successor, a transaction carrying earlier ts, a schema
// change) never receive cells that would show other datoms.

#include <gtest/gtest.h>

#include <vector>

#include "db/bootstrap.h"
#include "db/db.h"
#include "tests/db/db_support.h"

namespace zetrel::db {
namespace {

using core::Datom;
using core::EntityId;
using core::IndexOrder;
using core::Value;

constexpr EntityId kName{1001};  // Str, not indexed at first
constexpr EntityId kAge{1003};   // Long, not indexed

using testing::person;

core::Schema schema() {
  core::Schema s;
  testing::define(s, kName, core::ValueType::Str);
  testing::define(s, kAge, core::ValueType::Long);
  return s;
}

// Transaction t: person t gets age t, and person 1's age becomes t.
std::vector<Datom> tx(std::uint64_t t) {
  const EntityId x = EntityId::tx(t);
  std::vector<Datom> out = {Datom(person(t), kAge, Value::long_(static_cast<std::int64_t>(t)), x, true)};
  if (t > 1) out.emplace_back(person(1), kAge, Value::long_(static_cast<std::int64_t>(t - 1)), x, false);
  out.emplace_back(person(1), kAge, Value::long_(static_cast<std::int64_t>(t)), x, true);
  return out;
}

Db grown(std::uint64_t last_t) {
  Db db = Db::with_schema(schema());
  for (std::uint64_t t = 1; t <= last_t; ++t) db = db.with_transaction_at(t, static_cast<std::int64_t>(t), tx(t));
  return db;
}

// Every index of the view, entries as (key, datom).
std::vector<std::pair<core::ByteVec, Datom>> contents(const Db& db) {
  std::vector<std::pair<core::ByteVec, Datom>> out;
  for (IndexOrder o : core::kIndexOrders)
    for (const IndexEntry e : db.datoms_prefix(o, {})) out.emplace_back(e.key(), e.datom());
  return out;
}

void expect_as_fresh(const Db& view, const std::string& what) {
  const Db fresh = view.detached();
  EXPECT_FALSE(fresh.shares_indexes_with(view)) << what;
  EXPECT_EQ(contents(view), contents(fresh)) << what;
  EXPECT_EQ(view.stats(), fresh.stats()) << what;
}

TEST(ViewCache, TheSameViewAskedTwiceIsBuiltOnce) {
  const Db db = grown(5);
  const std::vector<DbView> views = {DbView::as_of(2), DbView::since(3), DbView::history()};
  for (const DbView& v : views) {
    const Db first = db.with_view(v);
    const Db second = db.with_view(v);
    ASSERT_TRUE(first.shares_indexes_with(second)) << static_cast<int>(v.kind);
    EXPECT_TRUE(first.shares_stats_with(second));
    EXPECT_FALSE(second.indexes_built());
    (void)first.stats();
    EXPECT_TRUE(second.indexes_built()) << "one build serves both";
    EXPECT_TRUE(second.stats_built());
    expect_as_fresh(second, "view " + std::to_string(static_cast<int>(v.kind)));
  }
  // Through another view and back, on copies derived from the view values.
  EXPECT_TRUE(db.history().as_of(2).shares_indexes_with(db.as_of(2)));
  EXPECT_TRUE(db.as_of(2).with_view(DbView::current()).shares_indexes_with(db));
}

TEST(ViewCache, LaterValuesOfTheLineageShareAsOfViewsOnly) {
  Db db = grown(5);
  const Db as_of_3 = db.as_of(3);
  (void)as_of_3.indexes();
  const Db since_3 = db.since(3);
  const Db history = db.history();
  for (std::uint64_t t = 6; t <= 8; ++t) {
    db = db.with_transaction_at(t, static_cast<std::int64_t>(t), tx(t));
    EXPECT_TRUE(db.as_of(3).shares_indexes_with(as_of_3)) << t;
    // These show the new datoms too.
    EXPECT_FALSE(db.since(3).shares_indexes_with(since_3)) << t;
    EXPECT_FALSE(db.history().shares_indexes_with(history)) << t;
    expect_as_fresh(db.as_of(3), "as of 3 at " + std::to_string(t));
    expect_as_fresh(db.since(3), "since 3 at " + std::to_string(t));
  }
}

TEST(ViewCache, ValuesOffTheLineNeverReceiveCellsOfOtherDatoms) {
  const Db base = grown(3);
  const Db main = base.with_transaction_at(4, 4, tx(4)).with_transaction_at(5, 5, tx(5));
  (void)main.as_of(4).indexes();
  // A second successor of `base`: its t 4 is another transaction.
  const std::vector<Datom> other = {Datom(person(9), kAge, Value::long_(99), EntityId::tx(4), true)};
  const Db branch = base.with_transaction_at(4, 4, other).with_transaction_at(5, 5, tx(5));
  EXPECT_FALSE(branch.as_of(4).shares_indexes_with(main.as_of(4)));
  expect_as_fresh(branch.as_of(4), "branch");
  EXPECT_EQ(branch.as_of(4).values(person(9), kAge), std::vector<Value>{Value::long_(99)});
  // Views below the branch point are still the same datoms, but the branch
  // keeps its own cache: a rebuild, never a wrong answer.
  expect_as_fresh(branch.as_of(2), "branch below its start");

  // A transaction carrying datoms of an earlier t changes what as-of views
  // of that t hold.
  (void)main.as_of(2).indexes();
  const std::vector<Datom> late = {Datom(person(8), kAge, Value::long_(88), EntityId::tx(2), true)};
  const Db odd = main.apply_transaction(6, late);
  EXPECT_FALSE(odd.as_of(2).shares_indexes_with(main.as_of(2)));
  EXPECT_EQ(odd.as_of(2).values(person(8), kAge), std::vector<Value>{Value::long_(88)});
  expect_as_fresh(odd.as_of(2), "late datoms");

  // A schema change decides avet coverage anew.
  const Db indexed = main.apply_transaction(
      6, std::vector<Datom>{Datom(kAge, attr_id::kIndex, Value::boolean(true), EntityId::tx(6), true)});
  EXPECT_FALSE(indexed.as_of(4).shares_indexes_with(main.as_of(4)));
  EXPECT_FALSE(indexed.as_of(4).datoms(IndexOrder::Avet, std::nullopt, kAge, nullptr).empty());
  expect_as_fresh(indexed.as_of(4), "schema change");
}

TEST(ViewCache, KeepsABoundedNumberOfViews) {
  const Db db = grown(Lineage::kRetainedViews + 3);
  const Db oldest = db.as_of(1);
  for (std::uint64_t t = 2; t <= Lineage::kRetainedViews + 1; ++t) (void)db.as_of(t);
  EXPECT_FALSE(db.as_of(1).shares_indexes_with(oldest)) << "evicted by newer views";
  // The most recently asked one is still there.
  EXPECT_TRUE(db.as_of(Lineage::kRetainedViews + 1).shares_indexes_with(db.as_of(Lineage::kRetainedViews + 1)));
}

}  // namespace
}  // namespace zetrel::db
