// Planner statistics carried from value to value by apply_transaction must
// equal the statistics a fresh build counts over the new value, field by
// field, whatever the transactions do: assert, retract, replace a
// cardinality-one value, re-assert a current fact, retract what was never
// asserted, touch covered, uncovered, Ref, protected and unknown attributes,
// empty an attribute or an entity. A naive count over the current facts
// checks the fresh build itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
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

constexpr EntityId kIndexedLong{1001};
constexpr EntityId kPlainStr{1002};
constexpr EntityId kFriend{1003};  // Ref, not covered: vaet answers for it
constexpr EntityId kUniqueLong{1004};
constexpr EntityId kSecret{1005};  // protected
constexpr EntityId kTags{1006};    // many, not covered
constexpr EntityId kUnknown{1009}; // not in the schema; values of any kind
constexpr EntityId kAttrs[] = {kIndexedLong, kPlainStr, kFriend, kUniqueLong, kSecret, kTags, kUnknown};

core::Schema schema() {
  core::Schema s;
  testing::define(s, kIndexedLong, core::ValueType::Long, /*indexed=*/true);
  testing::define(s, kPlainStr, core::ValueType::Str);
  testing::define(s, kFriend, core::ValueType::Ref);
  testing::define(s, kUniqueLong, core::ValueType::Long, /*indexed=*/false, /*no_history=*/false, core::Unique::Identity);
  testing::define(s, kSecret, core::ValueType::Str);
  testing::define(s, kTags, core::ValueType::Long);
  s.set_protection(kSecret, core::ProtectionTimeline{{{1, EntityId(500)}}});
  return s;
}

using testing::person;

struct Fact {
  EntityId e, a;
  Value v;
  auto operator<=>(const Fact& o) const {
    if (auto c = e.value() <=> o.e.value(); c != 0) return c;
    if (auto c = a.value() <=> o.a.value(); c != 0) return c;
    return v <=> o.v;
  }
  bool operator==(const Fact& o) const { return (*this <=> o) == 0; }
};

class TxGen {
 public:
  explicit TxGen(std::uint64_t seed) : rng_(seed) {}

  // The datoms of transaction `t` against the facts currently asserted.
  std::vector<Datom> next(std::uint64_t t, const std::set<Fact>& current) {
    std::vector<Datom> out;
    const EntityId tx = EntityId::tx(t);
    const std::size_t n = 1 + below(25);
    for (std::size_t i = 0; i < n; ++i) {
      const auto pick = [&]() -> const Fact* {
        if (current.empty()) return nullptr;
        auto it = current.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(current.size())));
        return &*it;
      };
      switch (below(8)) {
        case 0:
        case 1:
        case 2: {  // a new (or already current) fact
          const EntityId a = kAttrs[below(std::size(kAttrs))];
          out.emplace_back(person(below(25)), a, value(a), tx, true);
          break;
        }
        case 3:  // retract a current fact
          if (const Fact* f = pick()) out.emplace_back(f->e, f->a, f->v, tx, false);
          break;
        case 4:  // replace a value (cardinality one)
          if (const Fact* f = pick()) {
            out.emplace_back(f->e, f->a, f->v, tx, false);
            out.emplace_back(f->e, f->a, value(f->a), tx, true);
          }
          break;
        case 5:  // re-assert a current fact: a new datom under an existing key
          if (const Fact* f = pick()) out.emplace_back(f->e, f->a, f->v, tx, true);
          break;
        case 6: {  // retract what is not asserted (usually)
          const EntityId a = kAttrs[below(std::size(kAttrs))];
          out.emplace_back(person(100 + below(3)), a, value(a), tx, false);
          break;
        }
        default: {  // assert and retract within the transaction, either order
          const EntityId a = kAttrs[below(std::size(kAttrs))];
          const Datom d(person(below(25)), a, value(a), tx, true);
          const Datom r(d.e(), d.a(), d.v(), tx, false);
          if (below(2)) {
            out.push_back(d);
            out.push_back(r);
          } else {
            out.push_back(r);
            out.push_back(d);
          }
        }
      }
    }
    return out;
  }

  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

 private:
  Value text() {
    // Long texts share their first 7 bytes: their order summaries tie.
    static const char* kTexts[] = {"a", "b", "abcdefgh1", "abcdefgh2", "abcdefgh"};
    return Value::str(kTexts[below(std::size(kTexts))]);
  }
  Value value(EntityId a) {
    if (a == kFriend) return Value::ref(person(below(25)));
    if (a == kPlainStr || a == kSecret) return text();
    if (a == kUnknown) {
      switch (below(4)) {
        case 0: return Value::ref(person(below(5)));
        case 1: return text();
        case 2: return Value::keyword(below(3));
        default: return Value::double_(static_cast<double>(below(4)) / 2);
      }
    }
    return Value::long_(static_cast<std::int64_t>(below(6)));
  }

  std::mt19937_64 rng_;
};

// The statistics of the current facts, counted the obvious way.
PlannerStats naive(const std::set<Fact>& facts, const core::Schema& s) {
  PlannerStats out;
  std::set<std::uint64_t> entities;
  std::map<EntityId, std::pair<std::set<std::uint64_t>, std::set<Value>>> per_attr;
  for (const Fact& f : facts) {
    ++out.total_datoms;
    entities.insert(f.e.value());
    AttrStats& st = out.per_attr[f.a];
    ++st.count;
    per_attr[f.a].first.insert(f.e.value());
    per_attr[f.a].second.insert(f.v);
  }
  out.entity_count = entities.size();
  for (auto& [a, st] : out.per_attr) {
    st.distinct_entities = per_attr[a].first.size();
    st.distinct_values = per_attr[a].second.size();
    st.protected_ = s.is_protected(a);
  }
  return out;
}

void expect_same(const PlannerStats& got, const PlannerStats& want, const std::string& what) {
  EXPECT_EQ(got.total_datoms, want.total_datoms) << what;
  EXPECT_EQ(got.entity_count, want.entity_count) << what;
  EXPECT_EQ(got.per_attr.size(), want.per_attr.size()) << what;
  for (const auto& [a, st] : want.per_attr) {
    const auto it = got.per_attr.find(a);
    if (it == got.per_attr.end()) {
      ADD_FAILURE() << what << ": no statistics for attribute " << a.value();
      continue;
    }
    EXPECT_EQ(it->second.count, st.count) << what << " attribute " << a.value();
    EXPECT_EQ(it->second.distinct_values, st.distinct_values) << what << " attribute " << a.value();
    EXPECT_EQ(it->second.distinct_entities, st.distinct_entities) << what << " attribute " << a.value();
    EXPECT_EQ(it->second.protected_, st.protected_) << what << " attribute " << a.value();
  }
}

// The current facts of the test's attributes (not the schema's or the
// transaction instants, which the generator leaves alone).
std::set<Fact> current_facts(const Db& db) {
  std::set<Fact> out;
  for (const IndexEntry e : db.datoms_prefix(IndexOrder::Eavt, {}))
    if (std::find(std::begin(kAttrs), std::end(kAttrs), e->a()) != std::end(kAttrs))
      out.insert({e->e(), e->a(), e->v()});
  return out;
}

// Every current fact, for the naive count.
std::set<Fact> all_facts(const Db& db) {
  std::set<Fact> out;
  for (const IndexEntry e : db.datoms_prefix(IndexOrder::Eavt, {})) out.insert({e->e(), e->a(), e->v()});
  return out;
}

TEST(StatsCarry, CarriedStatisticsEqualAFreshBuildAfterEveryTransaction) {
  constexpr std::uint64_t kTxs = 80;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    TxGen gen(seed);
    Db db = Db::with_schema(schema());
    std::set<Fact> facts;
    for (std::uint64_t t = 1; t <= kTxs; ++t) {
      const std::string what = "seed " + std::to_string(seed) + " t " + std::to_string(t);
      if (t == 1 || t == kTxs / 2 + 1) (void)db.planner_stats();  // start carrying (again)
      const bool carries = db.stats_built();
      std::vector<Datom> tx = gen.next(t, facts);
      if (t == kTxs / 2) {
        // Making an attribute indexed changes avet coverage: nothing is
        // carried across this transaction.
        tx.emplace_back(kPlainStr, attr_id::kIndex, Value::boolean(true), EntityId::tx(t), true);
      }
      db = db.with_transaction_at(t, static_cast<std::int64_t>(t), tx);
      ASSERT_EQ(db.stats_built(), carries && t != kTxs / 2) << what;
      facts = current_facts(db);

      const Db fresh = db.detached();
      ASSERT_FALSE(fresh.stats_built());
      expect_same(fresh.planner_stats(), naive(all_facts(fresh), db.schema()), what + " (fresh build)");
      expect_same(db.planner_stats(), fresh.planner_stats(), what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(StatsCarry, EmptiedAttributesAndEntitiesLeaveTheStatistics) {
  const EntityId tx1 = EntityId::tx(1), tx2 = EntityId::tx(2);
  Db db = Db::with_schema(schema()).apply_transaction(
      1, std::vector<Datom>{Datom(person(1), kPlainStr, Value::str("x"), tx1, true),
                            Datom(person(1), kFriend, Value::ref(person(2)), tx1, true),
                            Datom(person(2), kTags, Value::long_(1), tx1, true)});
  (void)db.planner_stats();
  db = db.apply_transaction(2, std::vector<Datom>{Datom(person(1), kPlainStr, Value::str("x"), tx2, false),
                                                  Datom(person(1), kFriend, Value::ref(person(2)), tx2, false)});
  ASSERT_TRUE(db.stats_built());
  const PlannerStats& s = db.planner_stats();
  EXPECT_EQ(s.total_datoms, 1u);
  EXPECT_EQ(s.entity_count, 1u);
  EXPECT_EQ(s.per_attr.size(), 1u);
  EXPECT_EQ(s.per_attr.at(kTags), (AttrStats{1, 1, 1, false}));
  expect_same(s, db.detached().planner_stats(), "emptied");
}

}  // namespace
}  // namespace zetrel::db
