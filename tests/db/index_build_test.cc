// A first build of the index maps files, in every view, exactly the entries
// the literal rules give (replay the log, keep the last datom of each key,
// order by key bytes), whether the log arrives in entity order, as a growing
// database appends it, or out of it. Logs in entity order take a path that
// sorts only the datoms of one (e, a) among themselves; these logs hold what
// that path must get right: interleaved partitions, several values of one
// attribute out of value order, retractions and re-assertions within one
// (e, a), repeated identical datoms, texts whose summaries tie, attributes
// without history, and sizes on both sides of the two-thread threshold.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "db/indexes.h"
#include "tests/db/db_support.h"

namespace zetrel::db {
namespace {

using core::ByteVec;
using core::Datom;
using core::EntityId;
using core::IndexOrder;
using core::Value;
using testing::add;
using testing::person;
using testing::retract;

const EntityId kName(100);     // text, indexed
const EntityId kAge(101);      // long
const EntityId kFollows(102);  // ref, many values per entity
const EntityId kScore(103);    // long, no history

core::Schema people_schema() {
  core::Schema s;
  testing::define(s, kName, core::ValueType::Str, /*indexed=*/true);
  testing::define(s, kAge, core::ValueType::Long);
  testing::define(s, kFollows, core::ValueType::Ref);
  testing::define(s, kScore, core::ValueType::Long, /*indexed=*/false, /*no_history=*/true);
  return s;
}

// Texts of up to 7 bytes summarise exactly; the longer ones tie on their
// first 7 bytes.
Value some_name(std::mt19937_64& rng) {
  static const char* kNames[] = {"Ivan", "Anna", "Francesca", "Francesco", "Konstantin", "Konstantina", "", "Li"};
  return Value::str(kNames[rng() % std::size(kNames)]);
}

// Longer than the pieces a large log is scanned in on several threads.
constexpr std::size_t kLongRun = 300'000;

enum class Shape {
  EntityOrder,  // each transaction adds new people, ascending
  LateChanges,  // then a transaction changes early people again
  BackwardsAttributes,  // one person's attributes come in descending order
  LongRun,  // the first person follows so many that one (e, a) spans pieces of the log
};

// Transactions of `per_tx` new people each; every transaction also files a
// datom on its own transaction entity (partition 1) between the people
// (partition 2), and the first one a datom on a schema-partition entity.
std::vector<Datom> people_log(std::size_t people, std::size_t per_tx, Shape shape) {
  std::mt19937_64 rng(people * 31 + static_cast<std::uint64_t>(shape));
  std::vector<Datom> log;
  log.push_back(add(EntityId(40), kAge, Value::long_(1), 1));
  std::uint64_t t = 0;
  for (std::size_t first = 1; first <= people; first += per_tx) {
    ++t;
    for (std::size_t n = first; n < first + per_tx && n <= people; ++n) {
      const EntityId e = person(n);
      const bool backwards = shape == Shape::BackwardsAttributes && n == people / 2;
      if (backwards) log.push_back(add(e, kScore, Value::long_(0), t));
      if (n == first + per_tx / 2) log.push_back(add(EntityId::tx(t), kAge, Value::long_(static_cast<std::int64_t>(t)), t));
      log.push_back(add(e, kName, some_name(rng), t));
      if (n % 7 == 0) log.push_back(add(e, kName, some_name(rng), t));  // one (e, a), texts that may tie
      const Value age = Value::long_(static_cast<std::int64_t>(rng() % 5));
      log.push_back(add(e, kAge, age, t));
      switch (rng() % 4) {
        case 0: log.push_back(retract(e, kAge, age, t)); break;  // gone in the current state
        case 1:  // replaced within the transaction
          log.push_back(retract(e, kAge, age, t));
          log.push_back(add(e, kAge, Value::long_(7), t));
          break;
        case 2: log.push_back(add(e, kAge, age, t)); break;  // said twice
        default: break;
      }
      const std::size_t follows = shape == Shape::LongRun && n == 1 ? kLongRun : 4;
      for (std::size_t f = 0; f < follows; ++f) log.push_back(add(e, kFollows, Value::ref(person(1 + rng() % people)), t));
      if (!backwards) log.push_back(add(e, kScore, Value::long_(static_cast<std::int64_t>(n)), t));
    }
  }
  if (shape == Shape::LateChanges) {
    ++t;
    for (std::size_t n = 1; n <= people; n += 3) {
      log.push_back(retract(person(n), kScore, Value::long_(static_cast<std::int64_t>(n)), t));
      log.push_back(add(person(n), kName, Value::str("Francesca"), t));
    }
  }
  return log;
}

ByteVec key_of(const Datom& d, IndexOrder o, bool history) { return history ? d.key(o) : d.current_key(o); }

// The entries of each order by the literal rules, in key byte order.
std::map<IndexOrder, std::vector<Datom>> expected_entries(const std::vector<Datom>& log, const core::Schema& schema,
                                                          IndexFilter filter) {
  const bool history = filter.kind == IndexFilter::Kind::History;
  std::map<ByteVec, Datom> view;
  for (const Datom& d : log) {
    if (history) {
      if (!schema.get(d.a())->no_history) view.insert_or_assign(d.key(IndexOrder::Eavt), d);
      continue;
    }
    if (filter.kind == IndexFilter::Kind::AsOf && d.tx().t() > filter.t) continue;
    if (d.added()) view.insert_or_assign(d.current_key(IndexOrder::Eavt), d);
    else view.erase(d.current_key(IndexOrder::Eavt));
  }
  std::map<IndexOrder, std::map<ByteVec, Datom>> by_key;
  for (const auto& [k, d] : view) {
    if (filter.kind == IndexFilter::Kind::Since && d.tx().t() <= filter.t) continue;
    for (IndexOrder o : core::kIndexOrders) {
      if (o == IndexOrder::Avet && !avet_covered(schema, d.a())) continue;
      if (o == IndexOrder::Vaet && d.v().kind() != Value::Kind::Ref) continue;
      by_key[o].emplace(key_of(d, o, history), d);
    }
  }
  std::map<IndexOrder, std::vector<Datom>> out;
  for (IndexOrder o : core::kIndexOrders)
    for (const auto& [k, d] : by_key[o]) out[o].push_back(d);
  return out;
}

template <class Tree>
std::vector<Datom> entries_of(const Tree& tree) {
  std::vector<Datom> out;
  for (const Datom* d : tree) out.push_back(*d);
  return out;
}

// From this many people the current and history views file more entries
// than the size from which a build sorts on two threads, and the log is
// scanned (in entity order) or sorted (out of it) in pieces.
constexpr std::size_t kLarge = 20000;

struct Case {
  const char* name;
  std::size_t people;
  Shape shape;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class FirstBuild : public ::testing::TestWithParam<Case> {};

TEST_P(FirstBuild, FilesWhatTheRulesGiveInEveryView) {
  const Case& c = GetParam();
  const std::vector<Datom> datoms = people_log(c.people, 50, c.shape);
  const DatomLog log = DatomLog().append(datoms);
  const core::Schema schema = people_schema();
  const std::uint64_t mid = c.people / 50 / 2;
  const IndexFilter filters[] = {{IndexFilter::Kind::Current, 0},
                                 {IndexFilter::Kind::History, 0},
                                 {IndexFilter::Kind::AsOf, mid},
                                 {IndexFilter::Kind::Since, mid}};
  for (const IndexFilter& filter : filters) {
    SCOPED_TRACE(static_cast<int>(filter.kind));
    const Indexes ix = Indexes::build(log, schema, filter);
    EXPECT_TRUE(ix.eavt.check_invariants() && ix.aevt.check_invariants() && ix.avet.check_invariants() &&
                ix.vaet.check_invariants());
    auto expected = expected_entries(datoms, schema, filter);
    ASSERT_FALSE(expected[IndexOrder::Avet].empty());
    if (c.people >= kLarge && (filter.kind == IndexFilter::Kind::Current || filter.kind == IndexFilter::Kind::History))
      ASSERT_GT(ix.eavt.size(), std::size_t{1} << 16);
    EXPECT_EQ(entries_of(ix.eavt), expected[IndexOrder::Eavt]);
    EXPECT_EQ(entries_of(ix.aevt), expected[IndexOrder::Aevt]);
    EXPECT_EQ(entries_of(ix.avet), expected[IndexOrder::Avet]);
    EXPECT_EQ(entries_of(ix.vaet), expected[IndexOrder::Vaet]);
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, FirstBuild,
                         ::testing::Values(Case{"small_in_entity_order", 300, Shape::EntityOrder},
                                           Case{"small_with_late_changes", 300, Shape::LateChanges},
                                           Case{"large_in_entity_order", kLarge, Shape::EntityOrder},
                                           Case{"large_with_late_changes", kLarge, Shape::LateChanges},
                                           Case{"backwards_attributes", 300, Shape::BackwardsAttributes},
                                           Case{"long_run", 300, Shape::LongRun}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zetrel::db
