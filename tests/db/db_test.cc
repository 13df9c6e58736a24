// The database value: views and the sharing of index and stats cells,
// filing rules, bulk build versus incremental update, transaction instants,
// lookups, statistics, snapshots, and immutability under concurrent readers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

constexpr EntityId kName{1001};    // Str, indexed
constexpr EntityId kFriend{1002};  // Ref, not indexed
constexpr EntityId kAge{1003};     // Long, not indexed
constexpr EntityId kUnknown{1009}; // not in the schema
constexpr EntityId kQuiet{1004};   // no history

using testing::add;
using testing::person;
using testing::retract;

core::Schema people_schema() {
  core::Schema s;
  testing::define(s, kName, core::ValueType::Str, /*indexed=*/true);
  testing::define(s, kFriend, core::ValueType::Ref);
  testing::define(s, kAge, core::ValueType::Long);
  testing::define(s, kQuiet, core::ValueType::Long, /*indexed=*/false, /*no_history=*/true);
  return s;
}

std::vector<Datom> scan(const Db& db, IndexOrder o, std::optional<EntityId> e = {}, std::optional<EntityId> a = {},
                        const Value* v = nullptr) {
  std::vector<Datom> out;
  for (const IndexEntry entry : db.datoms(o, e, a, v)) out.push_back(entry.datom());
  return out;
}

// Three transactions at instants 1000, 2000, 2000.
Db sample(bool build_between) {
  Db db = Db::with_schema(people_schema());
  const std::vector<std::vector<Datom>> txs = {
      {add(person(1), kName, Value::str("Ann"), 1), add(person(2), kName, Value::str("Bob"), 1),
       add(person(1), kAge, Value::long_(30), 1), add(person(1), kFriend, Value::ref(person(2)), 1),
       add(person(1), kQuiet, Value::long_(1), 1)},
      {retract(person(1), kAge, Value::long_(30), 2), add(person(1), kAge, Value::long_(31), 2),
       add(person(3), kUnknown, Value::ref(person(1)), 2), retract(person(9), kAge, Value::long_(5), 2)},
      {add(person(3), kName, Value::str("Ann"), 3), retract(person(1), kFriend, Value::ref(person(2)), 3)},
  };
  const std::int64_t instants[] = {1000, 2000, 2000};
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (build_between) (void)db.indexes();
    db = db.with_transaction_at(i + 1, instants[i], txs[i]);
  }
  return db;
}

TEST(Db, DefaultValue) {
  const Db db;
  EXPECT_EQ(db.basis_t(), 0u);
  EXPECT_TRUE(db.schema().attrs.empty());
  EXPECT_EQ(db.recorded().size(), 0u);
  EXPECT_EQ(db.view(), DbView::current());
  EXPECT_TRUE(db.complete_history());
  EXPECT_FALSE(db.indexes_built());
  EXPECT_TRUE(db.datoms_prefix(IndexOrder::Eavt, {}).empty());
  EXPECT_EQ(db.stats(), (DbStats{0, 0, 0}));
}

TEST(Db, FilingRules) {
  const Db db = sample(false);
  const auto tx_instant_datoms = [](const std::vector<Datom>& ds) {
    std::size_t n = 0;
    for (const Datom& d : ds) n += d.a() == attr_id::kTxInstant;
    return n;
  };
  // eavt/aevt: everything current (3 instants + 6 facts).
  EXPECT_EQ(scan(db, IndexOrder::Eavt).size(), 9u);
  EXPECT_EQ(scan(db, IndexOrder::Aevt).size(), 9u);
  // avet: covered attributes only (names, and the indexed :db/txInstant).
  const auto avet = scan(db, IndexOrder::Avet);
  EXPECT_EQ(avet.size(), 6u);
  EXPECT_EQ(tx_instant_datoms(avet), 3u);
  for (const Datom& d : avet) EXPECT_TRUE(d.a() == kName || d.a() == attr_id::kTxInstant);
  // vaet: Ref values only, the unknown attribute's included; the retracted friend is gone.
  const auto vaet = scan(db, IndexOrder::Vaet);
  ASSERT_EQ(vaet.size(), 1u);
  EXPECT_EQ(vaet[0].a(), kUnknown);
  // The unknown attribute is in eavt but never in avet.
  EXPECT_EQ(scan(db, IndexOrder::Eavt, person(3), kUnknown).size(), 1u);
  EXPECT_TRUE(scan(db, IndexOrder::Avet, std::nullopt, kUnknown).empty());
}

// Every index of `built` (filed incrementally) holds what a fresh build of
// `lazy` (the same transactions, never read before) does.
void expect_same_indexes(const Db& built, const Db& lazy) {
  for (IndexOrder o : core::kIndexOrders) {
    std::vector<std::pair<core::ByteVec, Datom>> a, b;
    for (const IndexEntry e : built.datoms_prefix(o, {})) a.emplace_back(e.key(), e.datom());
    for (const IndexEntry e : lazy.datoms_prefix(o, {})) b.emplace_back(e.key(), e.datom());
    EXPECT_EQ(a, b) << core::index_order_name(o);
  }
}

TEST(Db, IncrementalEqualsBuildForEveryViewAndOrder) {
  const Db built = sample(true);
  const Db lazy = sample(false);
  ASSERT_TRUE(built.indexes_built());
  ASSERT_FALSE(lazy.indexes_built());
  expect_same_indexes(built, lazy);
  // The incremental maps hold the datom that last asserted each fact.
  const auto ages = scan(built, IndexOrder::Eavt, person(1), kAge);
  ASSERT_EQ(ages.size(), 1u);
  EXPECT_EQ(ages[0], add(person(1), kAge, Value::long_(31), 2));
}

// Transactions that come in (e, a) order with the values of a run of one
// (e, a) out of order -- short runs put in order by insertion, and one past
// that length, which the general sort takes over after the runs before it
// were put in order, with more references than vaet sorts by comparison -- and with
// keys repeated inside a run: the last change to a key in transaction order
// decides, as for transactions in any order.
TEST(Db, IncrementalEqualsBuildForTransactionsInEntityAttributeOrder) {
  std::vector<Datom> long_run;
  for (int i = 2; i >= 0; --i) long_run.push_back(add(person(4), kFriend, Value::ref(person(110 + i)), 2));
  for (int i = 0; i < 70; ++i) long_run.push_back(add(person(5), kFriend, Value::ref(person(100 + (i * 17) % 70)), 2));
  long_run.push_back(retract(person(5), kFriend, Value::ref(person(103)), 2));
  long_run.push_back(add(person(5), kFriend, Value::ref(person(117)), 2));
  // References to the same entities through another attribute and from
  // another entity: ties on the value, which vaet orders by (a, e), unlike
  // the transaction's (e, a) order.
  long_run.push_back(add(person(5), kUnknown, Value::ref(person(101)), 2));
  for (int i = 4; i >= 0; --i) long_run.push_back(add(person(6), kFriend, Value::ref(person(100 + i)), 2));
  const std::vector<std::vector<Datom>> txs = {
      {add(person(1), kName, Value::str("Ann"), 1), add(person(1), kFriend, Value::ref(person(9)), 1),
       add(person(1), kFriend, Value::ref(person(3)), 1), add(person(1), kFriend, Value::ref(person(7)), 1),
       add(person(1), kAge, Value::long_(3), 1), add(person(2), kFriend, Value::ref(person(4)), 1),
       add(person(2), kFriend, Value::ref(person(1)), 1)},
      long_run,
      {add(person(1), kFriend, Value::ref(person(8)), 3), retract(person(1), kFriend, Value::ref(person(3)), 3),
       add(person(1), kFriend, Value::ref(person(2)), 3), retract(person(1), kFriend, Value::ref(person(8)), 3),
       add(person(1), kFriend, Value::ref(person(3)), 3), add(person(1), kFriend, Value::ref(person(3)), 3),
       retract(person(1), kAge, Value::long_(3), 3), add(person(1), kAge, Value::long_(4), 3),
       retract(person(2), kFriend, Value::ref(person(4)), 3), add(person(2), kFriend, Value::ref(person(0)), 3),
       retract(person(2), kFriend, Value::ref(person(1)), 3)},
  };
  Db built = Db::with_schema(people_schema());
  Db lazy = Db::with_schema(people_schema());  // its own cells: never built until read below
  for (std::size_t i = 0; i < txs.size(); ++i) {
    (void)built.indexes();
    built = built.apply_transaction(i + 1, txs[i]);
    lazy = lazy.apply_transaction(i + 1, txs[i]);
  }
  ASSERT_TRUE(built.indexes_built());
  ASSERT_FALSE(lazy.indexes_built());
  expect_same_indexes(built, lazy);
  const auto friends = scan(built, IndexOrder::Eavt, person(1), kFriend);
  EXPECT_EQ(friends, (std::vector<Datom>{add(person(1), kFriend, Value::ref(person(2)), 3),
                                         add(person(1), kFriend, Value::ref(person(3)), 3),
                                         add(person(1), kFriend, Value::ref(person(7)), 1),
                                         add(person(1), kFriend, Value::ref(person(9)), 1)}));
  EXPECT_EQ(scan(built, IndexOrder::Eavt, person(5), kFriend).size(), 69u);
}

TEST(Db, IncrementalUpdateOnlyWhenBuiltCurrentAndSchemaUnchanged) {
  Db db = sample(true);
  (void)db.indexes();
  const Db plain = db.apply_transaction(4, std::vector<Datom>{add(person(4), kAge, Value::long_(1), 4)});
  EXPECT_TRUE(plain.indexes_built());
  const Db schema_change = db.apply_transaction(
      4, std::vector<Datom>{add(kAge, attr_id::kIndex, Value::boolean(true), 4), add(person(4), kAge, Value::long_(1), 4)});
  EXPECT_FALSE(schema_change.indexes_built());
  // The new flag takes effect at the rebuild: age is now in avet.
  EXPECT_EQ(scan(schema_change, IndexOrder::Avet, std::nullopt, kAge).size(), 2u);
  const Db from_history = db.history().apply_transaction(4, std::vector<Datom>{});
  EXPECT_FALSE(from_history.indexes_built());
  // A retraction of a fact never asserted leaves the maps unchanged.
  const Db noop = db.apply_transaction(4, std::vector<Datom>{retract(person(7), kAge, Value::long_(3), 4)});
  EXPECT_TRUE(noop.indexes()->eavt.same_root(db.indexes()->eavt));
}

TEST(Db, ViewsShareCellsByEffectiveFilter) {
  const Db db = sample(false);  // basis 3
  struct Case {
    DbView view;
    bool shares_with_current;
  };
  const Case cases[] = {
      {DbView::as_of(3), true},  {DbView::as_of(99), true}, {DbView::since(0), true},
      {DbView::as_of(2), false}, {DbView::since(1), false}, {DbView::history(), false},
  };
  for (const Case& c : cases) {
    const Db v = db.with_view(c.view);
    EXPECT_EQ(v.view(), c.view);  // stored exactly as asked
    EXPECT_EQ(v.shares_indexes_with(db), c.shares_with_current) << static_cast<int>(c.view.kind) << " " << c.view.t;
    EXPECT_EQ(v.shares_stats_with(db), c.shares_with_current);
  }
  // The same view, or the same class and t, shares; another t or a trip
  // through history does not.
  const Db as_of_1 = db.as_of(1);
  EXPECT_TRUE(as_of_1.as_of(1).shares_indexes_with(as_of_1));
  EXPECT_FALSE(as_of_1.as_of(2).shares_indexes_with(as_of_1));
  const Db history = db.history();
  EXPECT_TRUE(history.history().shares_indexes_with(history));
  // Views of one lineage find the same view's cells in its cache, also on
  // the way back from another view; a detached value has cells of its own.
  EXPECT_TRUE(history.as_of(1).shares_indexes_with(as_of_1));
  EXPECT_TRUE(as_of_1.history().as_of(1).shares_indexes_with(as_of_1));
  EXPECT_FALSE(db.detached().as_of(1).shares_indexes_with(as_of_1));
  // Building through one copy builds for all that share the cell.
  const Db copy = db;  // NOLINT(performance-unnecessary-copy-initialization)
  (void)db.as_of(50).indexes();
  EXPECT_TRUE(copy.indexes_built());
}

TEST(Db, AsOfSinceAndHistoryContents) {
  const Db db = sample(false);
  // As of 1: Ann is 30 and has Bob as friend.
  EXPECT_EQ(db.as_of(1).values(person(1), kAge), std::vector<Value>{Value::long_(30)});
  EXPECT_EQ(db.as_of(1).values(person(1), kFriend), std::vector<Value>{Value::ref(person(2))});
  EXPECT_TRUE(db.values(person(1), kFriend).empty());
  // Since 2: only facts asserted after t 2 and still current.
  std::vector<Datom> since = scan(db.since(2), IndexOrder::Eavt);
  ASSERT_EQ(since.size(), 2u);  // Ann's name on person 3 and the instant of t 3
  for (const Datom& d : since) EXPECT_EQ(d.tx().t(), 3u);
  // History: the age asserted at 1 and retracted at 2 appear as entries in t
  // order; the no-history attribute is left out; the lone retraction stays.
  const auto ages = scan(db.history(), IndexOrder::Eavt, person(1), kAge);
  const std::vector<Datom> want = {add(person(1), kAge, Value::long_(30), 1),
                                   retract(person(1), kAge, Value::long_(30), 2),
                                   add(person(1), kAge, Value::long_(31), 2)};
  EXPECT_EQ(ages, want);
  EXPECT_TRUE(scan(db.history(), IndexOrder::Aevt, std::nullopt, kQuiet).empty());
  EXPECT_EQ(scan(db, IndexOrder::Aevt, std::nullopt, kQuiet).size(), 1u);
  EXPECT_EQ(scan(db.history(), IndexOrder::Eavt, person(9)).size(), 1u);
  EXPECT_TRUE(scan(db, IndexOrder::Eavt, person(9)).empty());
}

TEST(Db, TransactionInstants) {
  const Db db = sample(false);
  EXPECT_EQ(db.instants().instant_of(1), 1000);
  EXPECT_EQ(db.instants().instant_of(3), 2000);
  EXPECT_EQ(*db.instants().by_instant().find(2000), 3u);  // one instant, two ts: the later
  // The appended datom has tx as entity and transaction.
  const auto instant = scan(db, IndexOrder::Eavt, EntityId::tx(2), attr_id::kTxInstant);
  ASSERT_EQ(instant.size(), 1u);
  EXPECT_EQ(instant[0], add(EntityId::tx(2), attr_id::kTxInstant, Value::instant(2000), 2));
  struct Case {
    std::int64_t ms;
    DbView as_of;
  };
  const Case cases[] = {{999, DbView::as_of(0)}, {1000, DbView::as_of(1)}, {1999, DbView::as_of(1)},
                        {2000, DbView::as_of(3)}, {5000, DbView::as_of(3)}};
  for (const Case& c : cases) {
    EXPECT_EQ(db.as_of_instant(c.ms).view(), c.as_of) << c.ms;
    EXPECT_EQ(db.since_instant(c.ms).view(), DbView::since(c.as_of.t)) << c.ms;
  }
}

TEST(Db, TransactionCarryingItsOwnInstant) {
  const Db base = Db::with_schema(people_schema());
  const EntityId tx = EntityId::tx(1);
  // Its own instant is used and nothing is appended.
  const Db own = base.with_transaction_at(1, 5, std::vector<Datom>{add(tx, attr_id::kTxInstant, Value::instant(777), 1)});
  EXPECT_EQ(own.recorded().size(), 1u);
  EXPECT_EQ(own.instants().instant_of(1), 777);
  // Asserted then retracted: forgotten, so the given instant is appended.
  const Db undone = base.with_transaction_at(
      1, 5, std::vector<Datom>{add(tx, attr_id::kTxInstant, Value::instant(777), 1),
                               retract(tx, attr_id::kTxInstant, Value::instant(777), 1)});
  EXPECT_EQ(undone.recorded().size(), 3u);
  EXPECT_EQ(undone.instants().instant_of(1), 5);
  // On another entity it does not count.
  const Db other = base.with_transaction_at(
      1, 5, std::vector<Datom>{add(person(1), attr_id::kTxInstant, Value::instant(777), 1)});
  EXPECT_EQ(other.instants().instant_of(1), 5);
}

TEST(Db, LookupAndValues) {
  const Db db = sample(false);
  // Covered attribute: the smallest entity holding the value.
  EXPECT_EQ(db.lookup(kName, Value::str("Ann")), person(1));
  EXPECT_EQ(db.lookup(kName, Value::str("Zed")), std::nullopt);
  // Neither indexed nor unique: found by scanning aevt.
  EXPECT_EQ(db.lookup(kAge, Value::long_(31)), person(1));
  EXPECT_EQ(db.lookup(kAge, Value::long_(30)), std::nullopt);
  EXPECT_EQ(db.lookup(kUnknown, Value::ref(person(1))), person(3));
  // values: in index order of the encodings.
  const Db many = Db::with_schema(people_schema())
                      .apply_transaction(1, std::vector<Datom>{add(person(1), kAge, Value::long_(5), 1),
                                                               add(person(1), kAge, Value::long_(-5), 1),
                                                               add(person(1), kAge, Value::str("x"), 1)});
  EXPECT_EQ(many.values(person(1), kAge), (std::vector<Value>{Value::long_(-5), Value::long_(5), Value::str("x")}));
}

TEST(Db, KeyPrefixStopsAtFirstMissingComponent) {
  const Value v = Value::long_(1);
  EXPECT_EQ(Db::key_prefix(IndexOrder::Avet, person(1), kAge, nullptr), core::ByteVec({0, 0, 0, 0, 0, 0, 0x03, 0xEB}));
  EXPECT_TRUE(Db::key_prefix(IndexOrder::Eavt, std::nullopt, kAge, &v).empty());
  EXPECT_EQ(Db::key_prefix(IndexOrder::Vaet, std::nullopt, kAge, &v).size(), 17u);  // v, a
  EXPECT_EQ(Db::key_prefix(IndexOrder::Vaet, person(1), std::nullopt, &v).size(), 9u);  // v only
  EXPECT_EQ(Db::key_prefix(IndexOrder::Aevt, person(1), kAge, &v).size(), 25u);
}

TEST(Db, PlannerStatsAndEstimate) {
  // Attribute 1003 (age): 4 datoms over 2 entities with 3 distinct values.
  core::Schema schema = people_schema();
  schema.set_protection(kName, core::ProtectionTimeline{{{1, EntityId(500)}}});
  const Db db = Db::with_schema(schema).apply_transaction(
      1, std::vector<Datom>{add(person(1), kAge, Value::long_(1), 1), add(person(1), kAge, Value::long_(2), 1),
                            add(person(2), kAge, Value::long_(2), 1), add(person(2), kAge, Value::long_(3), 1),
                            add(person(1), kName, Value::str("a"), 1), add(person(2), kName, Value::str("b"), 1)});
  const PlannerStats& s = db.planner_stats();
  EXPECT_EQ(s.total_datoms, 6u);
  EXPECT_EQ(s.entity_count, 2u);
  EXPECT_EQ(s.per_attr.at(kAge), (AttrStats{4, 3, 2, false}));
  EXPECT_EQ(s.per_attr.at(kName), (AttrStats{2, 2, 2, true}));
  EXPECT_EQ(db.stats(), (DbStats{6, 2, 2}));
  struct Case {
    bool e;
    std::optional<EntityId> a;
    bool v;
    std::uint64_t want;
  };
  const Case cases[] = {
      {true, kAge, false, 2},          // count / distinct entities
      {false, kAge, true, 1},          // count / distinct values (4 / 3)
      {false, kAge, false, 4},         // count
      {false, kName, true, 2},         // protected: no value discount
      {true, kUnknown, false, 3},      // total / entities
      {false, kUnknown, true, 1},      // no stats, e unbound
      {true, std::nullopt, false, 3},  // total / entities
      {false, std::nullopt, true, 6},  // total
  };
  for (const Case& c : cases) EXPECT_EQ(s.estimate(c.e, c.a, c.v), c.want) << c.e << c.v;
  EXPECT_EQ(PlannerStats().estimate(true, std::nullopt, false), 1u);  // zero divisors count as 1, result at least 1
}

TEST(Db, FromCurrentSnapshotAndWithNaming) {
  auto interner = std::make_shared<core::KeywordInterner>();
  const Value name_kw = Value::keyword(interner->intern(core::Keyword::parse("person/name")));
  core::Idents idents;
  const std::vector<Datom> datoms = {
      add(kName, attr_id::kIdent, name_kw, 4),
      add(person(1), kName, Value::str("Ann"), 4),
      add(EntityId::tx(4), attr_id::kTxInstant, Value::instant(40), 4),
      add(EntityId::tx(5), attr_id::kTxInstant, Value::instant(50), 4),   // entity is not its tx: ignored
      retract(EntityId::tx(6), attr_id::kTxInstant, Value::instant(60), 6),  // not an assertion: ignored
  };
  const Db db = Db::from_current_snapshot(6, people_schema(), idents, interner, datoms);
  EXPECT_EQ(db.basis_t(), 6u);
  EXPECT_FALSE(db.complete_history());
  EXPECT_EQ(db.schema_generation(), 0u);
  EXPECT_EQ(db.recorded().size(), 5u);
  EXPECT_EQ(db.idents().entid(core::Keyword::parse("db/ident")), attr_id::kIdent);
  EXPECT_NE(db.schema().get(attr_id::kTxInstant), nullptr);
  EXPECT_EQ(db.instants().instant_of(4), 40);
  EXPECT_EQ(db.instants().by_t().size(), 1u);
  EXPECT_EQ(db.lookup(kName, Value::str("Ann")), person(1));

  core::Idents renamed;
  renamed.insert(core::Keyword::parse("person/a"), kName);
  renamed.insert(core::Keyword::parse("person/b"), kName);
  const Db named = db.with_naming(renamed, interner);
  EXPECT_EQ(named.idents().entid(core::Keyword::parse("person/a")), kName);
  EXPECT_EQ(*named.idents().ident(kName), core::Keyword::parse("person/b"));
  EXPECT_EQ(named.idents().entid(core::Keyword::parse("db/txInstant")), attr_id::kTxInstant);
  EXPECT_TRUE(named.shares_indexes_with(db));  // the schema already had the bootstrap attributes
}

// Readers on several threads race to build shared cells of old values while
// a writer keeps deriving new ones; every old value must keep showing exactly
// its own datoms.
TEST(Db, OldValuesNeverObserveLaterTransactionsUnderConcurrentReaders) {
  constexpr std::uint64_t kTxs = 60;
  std::vector<Db> values;
  Db db = Db::with_schema(people_schema());
  values.push_back(db);
  for (std::uint64_t t = 1; t <= kTxs; ++t) {
    std::vector<Datom> tx;
    for (std::uint64_t i = 0; i < 20; ++i) tx.push_back(add(person(t * 100 + i), kAge, Value::long_(t), t));
    if (t > 1) tx.push_back(retract(person((t - 1) * 100), kAge, Value::long_(t - 1), t));
    if (t % 3 == 0) (void)db.indexes();  // mix incremental and lazy builds
    db = db.with_transaction_at(t, static_cast<std::int64_t>(t), tx);
    values.push_back(db);
  }
  // Also branch: two different successors of one old value.
  const Db branch_a = values[30].apply_transaction(31, std::vector<Datom>{add(person(1), kAge, Value::long_(-1), 31)});
  const Db branch_b = values[30].apply_transaction(31, std::vector<Datom>{add(person(2), kAge, Value::long_(-2), 31)});

  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (std::size_t i = static_cast<std::size_t>(r); i < values.size(); i += 1) {
        const Db& v = values[i];
        // t facts: 20 per tx, minus one retraction per later tx, plus an instant each.
        const std::uint64_t t = v.basis_t();
        const std::uint64_t want = t == 0 ? 0 : 20 * t - (t - 1) + t;
        if (v.stats().total_datoms != want) ++failures;
        if (v.history().planner_stats().total_datoms != 20 * t + (t ? t - 1 : 0) + t) ++failures;
        for (const IndexEntry e : v.datoms(IndexOrder::Aevt, std::nullopt, kAge, nullptr))
          if (e.datom().tx().t() > t) ++failures;
      }
    });
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(branch_a.values(person(1), kAge), std::vector<Value>{Value::long_(-1)});
  EXPECT_TRUE(branch_a.values(person(2), kAge).empty());
  EXPECT_EQ(branch_b.values(person(2), kAge), std::vector<Value>{Value::long_(-2)});
  EXPECT_TRUE(branch_b.values(person(1), kAge).empty());
  EXPECT_EQ(values[30].recorded().size(), values[30].recorded().size());
  EXPECT_TRUE(values[30].values(person(1), kAge).empty());
}

}  // namespace
}  // namespace zetrel::db
