// The index maps compare datoms component by component instead of comparing
// key bytes. These properties check, over random datoms of every value
// variant, that this is exactly the unsigned byte order of the keys (history
// and current), and that a prefix scan returns exactly what a byte-prefix scan
// over the encoded keys returns -- for key_prefix prefixes and for arbitrary
// byte prefixes that end inside a component -- as do the seeks by leading
// components.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/value_encoding.h"
#include "db/db.h"

namespace zetrel::db {
namespace {

using core::ByteVec;
using core::Datom;
using core::EntityId;
using core::IndexOrder;
using core::Value;

// Small domains, so that equal components, common prefixes and repeated
// facts are frequent.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  Value value() {
    static const char* kTexts[] = {"", "a", "ab", "abc", "b", "a\0b", "\0", "ab\xff", "abcdefg", "abcdefgh", "abcdefgh\x01", "abcdefgi"};
    static const double kDoubles[] = {0.0, -0.0, 1.5, -1.5, std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    static const std::int64_t kLongs[] = {0, 1, -1, 255, 256, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max()};
    const auto text = [&] {
      const char* t = kTexts[below(std::size(kTexts))];
      const std::size_t len = t == kTexts[5] ? 3 : (t == kTexts[6] ? 1 : std::char_traits<char>::length(t));
      return std::string(t, len);
    };
    switch (below(10)) {
      case 0: return Value::boolean(below(2));
      case 1: return Value::long_(kLongs[below(std::size(kLongs))]);
      case 2: return Value::double_(kDoubles[below(std::size(kDoubles))]);
      case 3: return Value::instant(kLongs[below(std::size(kLongs))]);
      case 4: return Value::uuid({below(3), below(3) << 60});
      case 5: return Value::keyword(below(4));
      case 6: return Value::str(text());
      case 7: {
        const std::string t = text();
        return Value::bytes(core::ByteSpan(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      }
      case 8: return Value::ref(entity());
      default: {
        const std::string t = text();
        return Value::sealed(core::Sealed{EntityId(below(2) + 7), static_cast<std::uint32_t>(below(2)),
                                          static_cast<core::ValueType>(below(9)), core::SharedBytes(std::string_view(t))});
      }
    }
  }
  EntityId entity() {
    static const std::uint64_t kIds[] = {0, 1, 2, 255, 256, 0x0100000000000000ull, ~0ull >> 1};
    return EntityId(kIds[below(std::size(kIds))]);
  }
  EntityId attr() { return EntityId(100 + below(4)); }

 private:
  std::mt19937_64 rng_;
};

ByteVec key_of(const Datom& d, IndexOrder o, bool history) { return history ? d.key(o) : d.current_key(o); }

bool starts_with(const ByteVec& key, const ByteVec& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

template <IndexOrder O>
void expect_comparator_matches_bytes(const std::vector<Datom>& datoms, bool history) {
  const DatomOrder<O> order{history};
  for (std::size_t i = 0; i + 1 < datoms.size(); ++i) {
    for (std::size_t j = i + 1; j < std::min(datoms.size(), i + 40); ++j) {
      const int by_components = order(&datoms[i], &datoms[j]);
      const auto by_bytes = core::compare_bytes(key_of(datoms[i], O, history), key_of(datoms[j], O, history));
      const int expected = by_bytes < 0 ? -1 : (by_bytes > 0 ? 1 : 0);
      ASSERT_EQ(by_components, expected) << datoms[i].debug() << " vs " << datoms[j].debug() << " in "
                                         << core::index_order_name(O) << (history ? " history" : " current");
    }
  }
}

TEST(IndexOrder, ComponentOrderEqualsKeyByteOrder) {
  Gen g(1);
  std::vector<Datom> datoms;
  for (int i = 0; i < 3000; ++i)
    datoms.emplace_back(g.entity(), g.attr(), g.value(), EntityId::tx(g.below(3)), g.below(2));
  for (bool history : {false, true}) {
    expect_comparator_matches_bytes<IndexOrder::Eavt>(datoms, history);
    expect_comparator_matches_bytes<IndexOrder::Aevt>(datoms, history);
    expect_comparator_matches_bytes<IndexOrder::Avet>(datoms, history);
    expect_comparator_matches_bytes<IndexOrder::Vaet>(datoms, history);
  }
}

// The reference: index entries as a map from key bytes, filled by the
// literal rules (current state by replaying the log, then filing).
using KeyMap = std::map<ByteVec, Datom>;

std::map<IndexOrder, KeyMap> reference_indexes(const std::vector<Datom>& log, const core::Schema& schema, bool history) {
  std::map<IndexOrder, KeyMap> out;
  std::vector<Datom> view;
  if (history) {
    view = log;
  } else {
    KeyMap current;
    for (const Datom& d : log) {
      if (d.added()) current.insert_or_assign(d.current_key(IndexOrder::Eavt), d);
      else current.erase(d.current_key(IndexOrder::Eavt));
    }
    for (auto& [k, d] : current) view.push_back(d);
  }
  for (const Datom& d : view) {
    for (IndexOrder o : core::kIndexOrders) {
      if (o == IndexOrder::Avet && !avet_covered(schema, d.a())) continue;
      if (o == IndexOrder::Vaet && d.v().kind() != Value::Kind::Ref) continue;
      out[o].insert_or_assign(key_of(d, o, history), d);
    }
  }
  return out;
}

void expect_scan(const Db& db, const KeyMap& ref, IndexOrder o, const ByteVec& prefix) {
  std::vector<std::pair<ByteVec, Datom>> expected;
  for (auto it = ref.lower_bound(prefix); it != ref.end() && starts_with(it->first, prefix); ++it)
    expected.emplace_back(it->first, it->second);
  std::vector<std::pair<ByteVec, Datom>> got;
  for (const IndexEntry e : db.datoms_prefix(o, prefix)) got.emplace_back(e.key(), e.datom());
  ASSERT_EQ(got, expected) << core::index_order_name(o) << " prefix of " << prefix.size() << " bytes";
}

// The seeks by leading components, owning (datoms) and borrowed (seek),
// return what the scan of their key prefix bytes returns.
// `near` is the previous seek in this order, moved on to this one in place
// (IndexSpan::seek_ahead searches ahead of it).
void expect_component_seeks(const Db& db, const KeyMap& ref, IndexOrder o, std::optional<EntityId> e,
                            std::optional<EntityId> a, const Value* v, IndexSpan& near) {
  const ByteVec prefix = Db::key_prefix(o, e, a, v);
  std::vector<Datom> expected;
  for (auto it = ref.lower_bound(prefix); it != ref.end() && starts_with(it->first, prefix); ++it)
    expected.push_back(it->second);
  std::vector<Datom> owned, borrowed, from_near;
  for (const IndexEntry entry : db.datoms(o, e, a, v)) owned.push_back(entry.datom());
  for (const IndexEntry entry : db.seek(o, e, a, v)) borrowed.push_back(entry.datom());
  near.seek_ahead(*db.indexes(), o, e, a, v);
  for (const IndexEntry entry : near) from_near.push_back(entry.datom());
  ASSERT_EQ(owned, expected) << core::index_order_name(o) << " datoms of " << prefix.size() << " prefix bytes";
  ASSERT_EQ(borrowed, expected) << core::index_order_name(o) << " seek of " << prefix.size() << " prefix bytes";
  ASSERT_EQ(from_near, expected) << core::index_order_name(o) << " seek_ahead of " << prefix.size() << " prefix bytes";
}

class PrefixScan : public ::testing::TestWithParam<bool> {};

TEST_P(PrefixScan, EqualsBytePrefixScanOverEncodedKeys) {
  const bool incremental = GetParam();
  Gen g(incremental ? 2 : 3);
  core::Schema schema;
  for (std::uint64_t a = 100; a < 104; ++a) {
    core::Attribute attr;
    attr.id = EntityId(a);
    attr.value_type = core::ValueType::Str;
    attr.indexed = a % 2 == 0;  // 100 and 102 are in avet; 101 and 103 are not
    schema.insert(attr);
  }
  Db db = Db::with_schema(schema);
  std::vector<Datom> log;
  for (std::uint64_t t = 1; t <= 40; ++t) {
    std::vector<Datom> tx;
    for (int i = 0; i < 25; ++i) {
      // Retract earlier facts often, sometimes facts never asserted.
      if (!log.empty() && g.below(3) == 0) {
        const Datom& old = log[g.below(log.size())];
        tx.emplace_back(old.e(), old.a(), old.v(), EntityId::tx(t), false);
      } else {
        tx.emplace_back(g.entity(), g.attr(), g.value(), EntityId::tx(t), g.below(8) != 0);
      }
    }
    if (incremental) (void)db.indexes();  // built: the next apply updates them in place
    db = db.apply_transaction(t, tx);
    log.insert(log.end(), tx.begin(), tx.end());
  }
  ASSERT_EQ(db.indexes_built(), incremental);

  for (bool history : {false, true}) {
    const Db view = history ? db.history() : db;
    const auto ref = reference_indexes(log, db.schema(), history);
    for (IndexOrder o : core::kIndexOrders) {
      const KeyMap& entries = ref.count(o) ? ref.at(o) : KeyMap();
      expect_scan(view, entries, o, {});
      // Seeks in index order, as sorted rows make them: mostly in the leaf
      // of the one before.
      IndexSpan near;
      for (const auto& [key, d] : entries) {
        const auto e = o == IndexOrder::Vaet ? std::nullopt : std::optional<EntityId>(d.e());
        expect_component_seeks(view, entries, o, e, d.a(), o == IndexOrder::Vaet ? &d.v() : nullptr, near);
      }
      for (int i = 0; i < 60; ++i) {
        const Datom& d = log[g.below(log.size())];
        const Value* v = g.below(2) ? &d.v() : nullptr;
        const auto e = g.below(4) ? std::optional<EntityId>(d.e()) : std::nullopt;
        const auto a = g.below(4) ? std::optional<EntityId>(d.a()) : std::nullopt;
        expect_scan(view, entries, o, Db::key_prefix(o, e, a, v));
        expect_component_seeks(view, entries, o, e, a, v, near);
        // A value the order may not file (vaet holds only references).
        const Value other = g.value();
        expect_component_seeks(view, entries, o, e, a, &other, near);
        // Any cut of a real key, inside a component or not.
        const ByteVec key = key_of(d, o, history);
        expect_scan(view, entries, o, ByteVec(key.begin(), key.begin() + g.below(key.size() + 1)));
        // Past the end of every key, and bytes that are no valid encoding.
        ByteVec longer = key;
        longer.push_back(0);
        expect_scan(view, entries, o, longer);
        ByteVec garbage = ByteVec(key.begin(), key.begin() + g.below(key.size() + 1));
        garbage.push_back(static_cast<std::uint8_t>(g.below(256)));
        expect_scan(view, entries, o, garbage);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuildAndIncremental, PrefixScan, ::testing::Bool());

// A log large enough that a first build loads its maps on two threads, in
// the current and in the history view, with many entities and references;
// then transactions heavy with retractions change the built maps in place
// (splits, merges and rebalancing of wide trees).
TEST(IndexOrder, LargeBuildAndChangesEqualReference) {
  Gen g(5);
  core::Schema schema;
  for (std::uint64_t a = 100; a < 104; ++a) {
    core::Attribute attr;
    attr.id = EntityId(a);
    attr.value_type = core::ValueType::Str;
    attr.indexed = a != 101;
    schema.insert(attr);
  }
  Db db = Db::with_schema(schema);
  std::vector<Datom> log;
  const auto wide = [&] { return EntityId(g.below(30000) + (g.below(4) == 0 ? 0x0100000000000000ull : 0)); };
  for (std::uint64_t t = 1; t <= 10; ++t) {
    if (t == 8) {
      const Db bulk = db;
      ASSERT_GT(bulk.indexes()->eavt.size(), std::size_t{1} << 16);
    }
    std::vector<Datom> tx;
    const std::uint64_t retract_one_in = t < 8 ? 10 : 2;
    for (int i = 0; i < 13000; ++i) {
      if (!log.empty() && g.below(retract_one_in) == 0) {
        const Datom& old = log[g.below(log.size())];
        tx.emplace_back(old.e(), old.a(), old.v(), EntityId::tx(t), false);
        continue;
      }
      const Value v = g.below(2) ? Value::ref(wide()) : g.value();
      tx.emplace_back(wide(), g.attr(), v, EntityId::tx(t), true);
    }
    db = db.apply_transaction(t, tx);
    log.insert(log.end(), tx.begin(), tx.end());
  }
  ASSERT_TRUE(db.indexes_built());
  const auto current = reference_indexes(log, db.schema(), false);
  const auto history = reference_indexes(log, db.schema(), true);
  for (const auto& [view, ref] : {std::pair{db, &current}, std::pair{db.detached(), &current},
                                  std::pair{db.history(), &history}}) {
    const auto ix = view.indexes();
    EXPECT_TRUE(ix->eavt.check_invariants() && ix->aevt.check_invariants() && ix->avet.check_invariants() &&
                ix->vaet.check_invariants());
    for (IndexOrder o : core::kIndexOrders) expect_scan(view, ref->count(o) ? ref->at(o) : KeyMap(), o, {});
  }
}

TEST(IndexOrder, NonCanonicalBoolByteBeginsNoKey) {
  // 0x10 0x02 decodes as true but no key holds it: the scan must be empty.
  core::Schema schema;
  Db db = Db::with_schema(schema).apply_transaction(
      1, std::vector<Datom>{Datom(EntityId(5), EntityId(100), Value::boolean(true), EntityId::tx(1), true)});
  ByteVec prefix = Db::key_prefix(IndexOrder::Eavt, EntityId(5), EntityId(100), nullptr);
  EXPECT_FALSE(db.datoms_prefix(IndexOrder::Eavt, prefix).empty());
  prefix.push_back(0x10);
  prefix.push_back(0x02);
  EXPECT_TRUE(db.datoms_prefix(IndexOrder::Eavt, prefix).empty());
}

}  // namespace
}  // namespace zetrel::db
