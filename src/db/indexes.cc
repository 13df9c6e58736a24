#include "db/indexes.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zetrel::db {

using core::Datom;
using core::IndexOrder;

bool avet_covered(const core::Schema& schema, core::EntityId attr) {
  const core::Attribute* a = schema.get(attr);
  return a && (a->indexed || a->unique.has_value());
}

namespace {

// A sort record: four key words (k0..k3), the datom and its log position.
// The words up to and including the value summary (position vpos) never
// contradict the index order; when both records' values are summarised
// exactly and those words tie, the values are equal and the remaining words
// (entity ids, the history suffix) decide without touching the datoms.
// Otherwise the datoms are compared. The log position breaks full ties, so
// that the last write of a key comes last.
struct SortRec {
  std::uint64_t k[4];
  const Datom* d;
  std::uint64_t seq : 63;
  std::uint64_t exact : 1;
};

template <IndexOrder O>
struct RecOrder {
  int vpos;
  DatomOrder<O> order;

  // Three-way on the key alone (log position ignored).
  int key(const SortRec& x, const SortRec& y) const {
    for (int i = 0; i <= vpos; ++i)
      if (x.k[i] != y.k[i]) return x.k[i] < y.k[i] ? -1 : 1;
    if (x.exact && y.exact) {
      for (int i = vpos + 1; i < 4; ++i)
        if (x.k[i] != y.k[i]) return x.k[i] < y.k[i] ? -1 : 1;
      return 0;
    }
    return x.d == y.d ? 0 : order(x.d, y.d);
  }
  bool operator()(const SortRec& x, const SortRec& y) const {
    if (const int c = key(x, y)) return c < 0;
    return x.seq < y.seq;
  }
};

// Sorts by key and log position. Logs usually arrive in ascending entity
// order (new entities get new ids), so when the records are already ordered
// by their first two words only the runs that tie on them are sorted.
template <IndexOrder O>
void sort_recs(std::vector<SortRec>& recs, RecOrder<O> by) {
  const auto first_two_less = [](const SortRec& x, const SortRec& y) {
    return x.k[0] != y.k[0] ? x.k[0] < y.k[0] : x.k[1] < y.k[1];
  };
  if (!std::is_sorted(recs.begin(), recs.end(), first_two_less)) {
    std::sort(recs.begin(), recs.end(), by);
    return;
  }
  for (std::size_t i = 0; i < recs.size();) {
    std::size_t j = i + 1;
    while (j < recs.size() && recs[j].k[0] == recs[i].k[0] && recs[j].k[1] == recs[i].k[1]) ++j;
    if (j - i > 1) std::sort(recs.begin() + static_cast<std::ptrdiff_t>(i), recs.begin() + static_cast<std::ptrdiff_t>(j), by);
    i = j;
  }
}

SortRec rec(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2, std::uint64_t k3, const Datom* d, bool exact,
            std::uint64_t seq = 0) {
  return SortRec{{k0, k1, k2, k3}, d, seq, exact ? 1u : 0u};
}

template <IndexOrder O>
IndexTree<O> load(const std::vector<SortRec>& recs, bool history) {
  std::vector<const Datom*> sorted;
  sorted.reserve(recs.size());
  for (const SortRec& r : recs) sorted.push_back(r.d);
  return IndexTree<O>::from_sorted(std::move(sorted), DatomOrder<O>{history});
}

// The eavt entries of the view, in eavt order.
std::vector<const Datom*> eavt_entries(const DatomLog& log, const core::Schema& schema, IndexFilter filter) {
  const bool history = filter.kind == IndexFilter::Kind::History;
  std::vector<SortRec> recs;
  recs.reserve(log.size());
  std::uint64_t seq = 0;
  log.for_each([&](const Datom& d) {
    const std::uint64_t at = seq++;
    if (history) {
      const core::Attribute* a = schema.get(d.a());
      if (a && a->no_history) return;
    } else if (filter.kind == IndexFilter::Kind::AsOf && d.tx().t() > filter.t) {
      return;
    }
    const ValueSummary sv = value_summary(d.v());
    recs.push_back(rec(d.e().value(), d.a().value(), sv.word, history ? d.suffix() : 0, &d, sv.exact, at));
  });
  const RecOrder<IndexOrder::Eavt> order{2, {history}};
  sort_recs(recs, order);

  // The last datom of each key in log order decides it. In history every
  // assertion and retraction has its own key (a repeated identical datom
  // files once); in the current state an assertion files that datom and a
  // retraction leaves the key out.
  std::vector<const Datom*> out;
  out.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const bool last_of_key = i + 1 == recs.size() || order.key(recs[i + 1], recs[i]) != 0;
    if (!last_of_key) continue;
    const Datom* d = recs[i].d;
    if (history) {
      out.push_back(d);
      continue;
    }
    if (!d->added()) continue;
    if (filter.kind == IndexFilter::Kind::Since && d->tx().t() <= filter.t) continue;
    out.push_back(d);
  }
  return out;
}

// aevt from eavt order: a stable split by attribute keeps (e, v[, suffix])
// order inside each attribute, which is aevt order. Returns the attribute
// groups in attribute order.
std::vector<std::pair<std::uint64_t, std::vector<const Datom*>>> by_attribute(const std::vector<const Datom*>& eavt) {
  std::unordered_map<std::uint64_t, std::size_t> slot;
  std::vector<std::pair<std::uint64_t, std::vector<const Datom*>>> groups;
  std::uint64_t last_a = 0;
  std::vector<const Datom*>* last = nullptr;
  for (const Datom* d : eavt) {
    const std::uint64_t a = d->a().value();
    if (!last || a != last_a) {
      auto [it, fresh] = slot.try_emplace(a, groups.size());
      if (fresh) groups.emplace_back(a, std::vector<const Datom*>());
      last = &groups[it->second].second;
      last_a = a;
    }
    last->push_back(d);
  }
  std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return groups;
}

}  // namespace

Indexes Indexes::build(const DatomLog& log, const core::Schema& schema, IndexFilter filter) {
  Indexes ix;
  ix.log = log;
  ix.history = filter.kind == IndexFilter::Kind::History;
  const bool h = ix.history;

  std::vector<const Datom*> eavt = eavt_entries(log, schema, filter);
  std::vector<const Datom*> aevt;
  aevt.reserve(eavt.size());
  std::vector<SortRec> avet;
  std::vector<SortRec> vaet;
  for (const auto& [a, group] : by_attribute(eavt)) {
    aevt.insert(aevt.end(), group.begin(), group.end());
    const bool covered = avet_covered(schema, core::EntityId(a));
    for (const Datom* d : group) {
      const std::uint64_t suffix = h ? d->suffix() : 0;
      if (covered) {
        const ValueSummary sv = value_summary(d->v());
        avet.push_back(rec(a, sv.word, d->e().value(), suffix, d, sv.exact));
      }
      // Every vaet value is a Ref, so (ref, a, e, suffix) is the whole key.
      if (d->v().kind() == core::Value::Kind::Ref)
        vaet.push_back(rec(d->v().as_ref().value(), a, d->e().value(), suffix, d, true));
    }
  }
  sort_recs(avet, RecOrder<IndexOrder::Avet>{1, {h}});
  sort_recs(vaet, RecOrder<IndexOrder::Vaet>{0, {h}});

  ix.avet = load<IndexOrder::Avet>(avet, h);
  ix.vaet = load<IndexOrder::Vaet>(vaet, h);
  ix.eavt = IndexTree<IndexOrder::Eavt>::from_sorted(std::move(eavt), DatomOrder<IndexOrder::Eavt>{h});
  ix.aevt = IndexTree<IndexOrder::Aevt>::from_sorted(std::move(aevt), DatomOrder<IndexOrder::Aevt>{h});
  return ix;
}

Indexes Indexes::apply(const Indexes& base, const DatomLog& log, std::span<const Datom* const> added,
                       const core::Schema& schema) {
  auto eavt = base.eavt.transient();
  auto aevt = base.aevt.transient();
  auto avet = base.avet.transient();
  auto vaet = base.vaet.transient();
  std::optional<core::EntityId> last_a;  // transactions repeat attributes: look each up once per run
  bool covered = false;
  for (const Datom* d : added) {
    if (last_a != d->a()) {
      last_a = d->a();
      covered = avet_covered(schema, d->a());
    }
    const bool ref = d->v().kind() == core::Value::Kind::Ref;
    if (d->added()) {
      eavt.insert(d);
      aevt.insert(d);
      if (covered) avet.insert(d);
      if (ref) vaet.insert(d);
    } else {
      eavt.erase(d);
      aevt.erase(d);
      if (covered) avet.erase(d);
      if (ref) vaet.erase(d);
    }
  }
  Indexes ix;
  ix.log = log;
  ix.history = false;
  ix.eavt = std::move(eavt).persistent();
  ix.aevt = std::move(aevt).persistent();
  ix.avet = std::move(avet).persistent();
  ix.vaet = std::move(vaet).persistent();
  return ix;
}

}  // namespace zetrel::db
