// IndexSpan::seek_batch against the same seeks made one by one: over
// indexes deep enough to have several inner levels, in every order, for
// batches in ascending order (with repeats, absent keys and keys past either
// end) that are sought together, and for those that are not (out of order,
// of mixed lengths), from spans of the same order below, at and past the
// batch, of another order, and empty.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "db/datom_order.h"
#include "db/db.h"

namespace zetrel::db {
namespace {

using core::Datom;
using core::EntityId;
using core::IndexOrder;
using core::Value;

struct Probe {
  std::optional<EntityId> e;
  std::optional<EntityId> a;
  std::optional<Value> v;
};

enum class Part { E, A, V };
constexpr Part kSequence[4][3] = {
    {Part::E, Part::A, Part::V},  // eavt
    {Part::A, Part::E, Part::V},  // aevt
    {Part::A, Part::V, Part::E},  // avet
    {Part::V, Part::A, Part::E},  // vaet
};
const Part* sequence(IndexOrder o) { return kSequence[static_cast<std::size_t>(o)]; }

// Where x sorts relative to y by the components in `o`'s sequence, a missing
// one first: the order of rows sorted by them.
int compare(IndexOrder o, const Probe& x, const Probe& y) {
  for (int i = 0; i < 3; ++i) {
    int c = 0;
    switch (sequence(o)[i]) {
      case Part::E: c = x.e == y.e ? 0 : (x.e < y.e ? -1 : 1); break;
      case Part::A: c = x.a == y.a ? 0 : (x.a < y.a ? -1 : 1); break;
      case Part::V:
        if (x.v.has_value() != y.v.has_value()) c = x.v ? 1 : -1;
        else if (x.v) c = compare_values(*x.v, *y.v);
        break;
    }
    if (c != 0) return c;
  }
  return 0;
}

// The first `full` components of d in `o`'s sequence.
Probe leading(IndexOrder o, const Datom& d, int full) {
  Probe p;
  for (int i = 0; i < full; ++i) {
    switch (sequence(o)[i]) {
      case Part::E: p.e = d.e(); break;
      case Part::A: p.a = d.a(); break;
      case Part::V: p.v = d.v(); break;
    }
  }
  return p;
}

void expect_batch(const Indexes& ix, IndexOrder o, const IndexSpan& from, const std::vector<Probe>& probes) {
  std::vector<SeekProbe> batch;
  for (const Probe& p : probes) batch.push_back({p.e, p.a, p.v ? &*p.v : nullptr});
  std::vector<IndexSpan> out(probes.size());
  from.seek_batch(ix, o, batch, out);
  for (std::size_t k = 0; k < std::min(probes.size(), kSeekBatch); ++k) {
    const IndexSpan one(ix, o, batch[k].e, batch[k].a, batch[k].v);
    ASSERT_TRUE(out[k].begin() == one.begin() && out[k].end() == one.end())
        << core::index_order_name(o) << " probe " << k << " of " << probes.size();
    std::vector<const Datom*> got, want;
    for (const IndexEntry entry : out[k]) got.push_back(&entry.datom());
    for (const IndexEntry entry : one) want.push_back(&entry.datom());
    ASSERT_EQ(got, want);
    // The span seeks on from where the batch left it.
    IndexSpan next = out[k];
    next.seek_ahead(ix, o, batch[k].e, batch[k].a, batch[k].v);
    ASSERT_TRUE(next.begin() == one.begin() && next.end() == one.end());
  }
}

Db people(std::mt19937_64& rng, std::size_t entities) {
  core::Schema schema;
  for (std::uint64_t a = 100; a < 106; ++a) {
    core::Attribute attr;
    attr.id = EntityId(a);
    attr.value_type = a == 105 ? core::ValueType::Ref : core::ValueType::Long;
    attr.indexed = true;
    schema.insert(attr);
  }
  Db db = Db::with_schema(schema);
  std::vector<Datom> tx;
  for (std::uint64_t e = 1; e <= entities; ++e) {
    // Entities of few and of many datoms, some attributes with several values.
    const std::uint64_t n = rng() % 4 == 0 ? 1 : 3 + rng() % 12;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t a = 100 + rng() % 6;
      const Value v = a == 105 ? Value::ref(EntityId(1 + rng() % entities)) : Value::long_(static_cast<std::int64_t>(rng() % 50));
      tx.emplace_back(EntityId(e * 3), EntityId(a), v, EntityId::tx(1), true);
    }
  }
  return db.apply_transaction(1, tx);
}

TEST(SeekBatch, EqualsSeeksOneByOne) {
  std::mt19937_64 rng(41);
  for (const std::size_t entities : {std::size_t{3}, std::size_t{400}, std::size_t{12000}}) {
    const Db db = people(rng, entities);
    const auto ix = db.indexes();
    std::vector<Datom> all;
    for (const IndexEntry entry : db.seek(IndexOrder::Eavt, std::nullopt, std::nullopt, nullptr)) all.push_back(entry.datom());
    ASSERT_FALSE(all.empty());
    const auto random_datom = [&] {
      Datom d = all[rng() % all.size()];
      // Now and then a key no entry has, between entities or past either end.
      if (rng() % 5 == 0) {
        const std::uint64_t e = rng() % 3 == 0 ? (rng() % 2 ? 0 : entities * 3 + 10) : d.e().value() + 1;
        d = Datom(EntityId(e), EntityId(99 + rng() % 8), Value::ref(EntityId(rng() % (entities * 3 + 5))),
                  EntityId::tx(1), true);
      }
      return d;
    };
    for (IndexOrder o : core::kIndexOrders) {
      for (int round = 0; round < 150; ++round) {
        const int full = 1 + static_cast<int>(rng() % 3);
        const std::size_t n = 1 + rng() % (kSeekBatch + 4);
        std::vector<Probe> probes;
        for (std::size_t k = 0; k < n; ++k) {
          // Repeats of the probe before, as rows binding one entity twice make.
          if (k > 0 && rng() % 6 == 0) probes.push_back(probes.back());
          else probes.push_back(leading(o, random_datom(), full));
        }
        const int shape = static_cast<int>(rng() % 6);
        if (shape < 4) {
          std::sort(probes.begin(), probes.end(),
                    [&](const Probe& x, const Probe& y) { return compare(o, x, y) < 0; });
        }
        if (shape == 4 && n > 1) probes[rng() % n] = leading(o, random_datom(), 1 + full % 3);  // mixed lengths
        // Where the batch starts from: nothing, the first probe's own span or
        // one below it, a span past the batch, a span of another order.
        IndexSpan from;
        const Probe& first = probes.front();
        switch (rng() % 5) {
          case 0: break;
          case 1: from = IndexSpan(*ix, o, first.e, first.a, first.v ? &*first.v : nullptr); break;
          case 2: {
            const Probe below = leading(o, all[rng() % all.size()], 1);
            from = IndexSpan(*ix, o, below.e, below.a, below.v ? &*below.v : nullptr);
            break;
          }
          case 3: {
            const Probe past = leading(o, all.back(), 3);
            from = IndexSpan(*ix, o, past.e, past.a, past.v ? &*past.v : nullptr);
            break;
          }
          default: {
            const IndexOrder other = o == IndexOrder::Eavt ? IndexOrder::Aevt : IndexOrder::Eavt;
            const Probe p = leading(other, all[rng() % all.size()], 2);
            from = IndexSpan(*ix, other, p.e, p.a, nullptr);
          }
        }
        expect_batch(*ix, o, from, probes);
      }
    }
  }
}

}  // namespace
}  // namespace zetrel::db
